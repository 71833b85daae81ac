import { Injectable, inject, signal } from '@angular/core';

import { ToastService } from '../overlays/toast-service';
import { screenAction } from '../shared/screen-action';
import { ContextService } from '../workspace/context-service';
import { CoverArtPicker } from './cover-art-picker';
import { CoverChoice, CoverPickerData } from './cover-art-picker-dialog';

export const COVER_TEXTS = {
  noWorkspace: 'No active workspace',
  updated: 'Cover art updated',
  failed: 'Failed to set cover art',
  removed: 'Cover art removed',
  removeFailed: 'Failed to remove cover art',
} as const;

/** An attached file that may serve as cover. */
export interface CoverCandidate {
  readonly artifactType: string;
  readonly fileId?: string | null;
  readonly label?: string | null;
}

/** The cover-art artifacts with a file among `artifacts`, as the picker lists them; `type` words each one's type. */
export function coverChoices(
  artifacts: readonly CoverCandidate[],
  type: (artifact: CoverCandidate) => string = (a) => a.artifactType,
): CoverChoice[] {
  return artifacts
    .filter((a) => a.artifactType === 'cover_art' && !!a.fileId)
    .map((a) => ({ fileId: a.fileId!, label: a.label || a.artifactType, type: type(a) }));
}

/** How one screen stores its item's cover, and its name in the log. */
export interface CoverStore {
  readonly where: string;
  readonly set: (fileId: string) => Promise<unknown>;
  readonly clear: () => Promise<unknown>;
}

/**
 * Setting and removing the cover of the master or project a screen shows:
 * the picker in the chosen work space, the stored change with its toast, and
 * `busy` while a change is under way. One per screen.
 */
@Injectable()
export class CoverArtEditor {
  private readonly picker = inject(CoverArtPicker);
  private readonly context = inject(ContextService);
  private readonly toasts = inject(ToastService);

  readonly busy = signal(false);

  /**
   * Asks for a cover and stores it; true once stored. Without a work space it
   * toasts and asks nothing; a choice made after the screen moved on to
   * another item (`stillOpen` false) is dropped.
   */
  async choose(store: CoverStore, request: Omit<CoverPickerData, 'workspaceId'>, stillOpen: () => boolean): Promise<boolean> {
    const workspaceId = this.context.selectedWorkspaceId();
    if (!workspaceId) {
      this.toasts.error(COVER_TEXTS.noWorkspace);
      return false;
    }
    const fileId = await this.picker.pick({ ...request, workspaceId });
    if (!fileId || !stillOpen()) return false;
    return this.run(store.where, () => store.set(fileId), COVER_TEXTS.updated, COVER_TEXTS.failed);
  }

  /** Removes the cover; true once stored. */
  remove(store: CoverStore): Promise<boolean> {
    return this.run(store.where, store.clear, COVER_TEXTS.removed, COVER_TEXTS.removeFailed);
  }

  private async run(where: string, work: () => Promise<unknown>, done: string, failed: string): Promise<boolean> {
    this.busy.set(true);
    try {
      return await screenAction(this.toasts, where, failed, work, done);
    } finally {
      this.busy.set(false);
    }
  }
}
