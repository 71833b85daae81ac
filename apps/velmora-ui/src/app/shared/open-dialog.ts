import { Dialog } from '@angular/cdk/dialog';
import { Type } from '@angular/core';
import { firstValueFrom } from 'rxjs';

/**
 * Opens one dialog of the cloud screens (at most 95 % wide and 90 % high) and
 * answers its result; null when it was closed without one.
 */
export async function openDialog<R>(
  dialog: Dialog,
  component: Type<unknown>,
  data: unknown,
  width: string,
  ariaLabel: string,
): Promise<R | null> {
  const ref = dialog.open<R>(component, { data, width, maxWidth: '95vw', maxHeight: '90vh', ariaLabel });
  return (await firstValueFrom(ref.closed)) ?? null;
}
