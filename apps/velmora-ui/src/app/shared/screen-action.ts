import { errorText } from '../bridge/error-text';

/** Where a screen's action reports its outcome (the toasts). */
export interface ActionNotices {
  success(message: string): unknown;
  error(message: string): unknown;
}

/**
 * Runs one write of a cloud screen: on success it toasts `done` (when given)
 * and answers true; on failure it logs the error under `where`, toasts
 * `failed` (the screen's fixed text for the step) and answers false, so the
 * screen keeps its state for a retry.
 */
export async function screenAction(
  toasts: ActionNotices,
  where: string,
  failed: string,
  work: () => Promise<unknown>,
  done?: string,
): Promise<boolean> {
  try {
    await work();
  } catch (e) {
    console.error(`[${where}] ${failed}:`, errorText(e));
    toasts.error(failed);
    return false;
  }
  if (done) toasts.success(done);
  return true;
}
