import { Injectable, signal } from '@angular/core';

export type ToastType = 'success' | 'error' | 'info' | 'warning';

export interface Toast {
  readonly id: string;
  readonly type: ToastType;
  readonly message: string;
  readonly duration: number;
}

export const DEFAULT_TOAST_MS = 5000;

/** Short notices in the upper right corner, in order of arrival. */
@Injectable({ providedIn: 'root' })
export class ToastService {
  private counter = 0;
  private readonly shown = signal<readonly Toast[]>([]);

  readonly toasts = this.shown.asReadonly();

  show(type: ToastType, message: string, duration: number = DEFAULT_TOAST_MS): string {
    const id = `toast-${++this.counter}-${Date.now()}`;
    this.shown.update((list) => [...list, { id, type, message, duration }]);
    if (duration > 0) setTimeout(() => this.dismiss(id), duration);
    return id;
  }

  success(message: string, duration?: number): string {
    return this.show('success', message, duration);
  }

  error(message: string, duration?: number): string {
    return this.show('error', message, duration);
  }

  info(message: string, duration?: number): string {
    return this.show('info', message, duration);
  }

  warning(message: string, duration?: number): string {
    return this.show('warning', message, duration);
  }

  dismiss(id: string): void {
    this.shown.update((list) => list.filter((t) => t.id !== id));
  }

  clear(): void {
    this.shown.set([]);
  }
}

const TOAST_ICONS: Record<string, string> = {
  success: 'check_circle',
  error: 'error',
  warning: 'warning',
  info: 'info',
};

export function toastIcon(type: string): string {
  return TOAST_ICONS[type] ?? 'notifications';
}
