import { inject } from '@angular/core';
import { takeUntilDestroyed, toObservable } from '@angular/core/rxjs-interop';

import { ContextService } from './context-service';

/**
 * Calls `open` with the chosen work space now and whenever another is
 * chosen; not while none is. Ends with the component. Call it where `inject`
 * may be called (a constructor).
 */
export function onWorkspace(open: (workspaceId: string) => void): void {
  toObservable(inject(ContextService).selectedWorkspaceId)
    .pipe(takeUntilDestroyed())
    .subscribe((id) => {
      if (id) open(id);
    });
}
