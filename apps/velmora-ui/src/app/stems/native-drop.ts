import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';

export const DRAG_DROP_EVENT = 'drag-drop';

/** The shell's payload for files dropped on the window; `type` is "drop" when given. */
export interface DragDropPayload {
  readonly type?: string;
  readonly paths?: readonly string[];
}

export interface DropHandlers {
  over(): void;
  leave(): void;
  drop(paths: readonly string[]): void;
}

function carriesFiles(event: DragEvent): boolean {
  return [...(event.dataTransfer?.types ?? [])].includes('Files');
}

/**
 * Files dragged over and dropped on the window. The dropped paths come from
 * the shell's "drag-drop" event (the page itself never learns a file's path);
 * whether a drag hovers over the window comes from the page's own drag events.
 */
@Injectable({ providedIn: 'root' })
export class NativeDrop {
  private readonly bridge = inject(Bridge);

  /** Starts listening; resolves with the function that stops it. Rejects when the shell cannot deliver drops. */
  async start(handlers: DropHandlers): Promise<() => void> {
    const unlisten = await this.bridge.listen<DragDropPayload | null>(DRAG_DROP_EVENT, (payload) => {
      const type = payload?.type ?? 'drop';
      if (type === 'over' || type === 'enter') handlers.over();
      else if (type === 'leave' || type === 'cancel') handlers.leave();
      else handlers.drop(Array.isArray(payload?.paths) ? payload.paths : []);
    });
    const over = (e: DragEvent) => {
      if (carriesFiles(e)) handlers.over();
    };
    const leave = (e: DragEvent) => {
      // Only a drag that leaves the window, not one that moves between its elements.
      if (e.relatedTarget === null) handlers.leave();
    };
    const dropped = () => handlers.leave();
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', dropped);
    return () => {
      unlisten();
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', dropped);
    };
  }
}
