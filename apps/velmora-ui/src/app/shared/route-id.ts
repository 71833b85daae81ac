import { DestroyRef, inject } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { ActivatedRoute } from '@angular/router';
import { distinctUntilChanged, map } from 'rxjs';

/**
 * Calls `open` with the route's `id` now and on every later change. The
 * router keeps the component when only the id changes (a sub-project or a
 * crumb opens `projects/{id}` from `projects/{id}`), so a screen must reset
 * and load again for each id. Ends with the component.
 */
export function onRouteId(open: (id: string | null) => void): void {
  const route = inject(ActivatedRoute);
  route.paramMap
    .pipe(
      map((p) => p.get('id')),
      distinctUntilChanged(),
      takeUntilDestroyed(inject(DestroyRef)),
    )
    .subscribe(open);
}
