import { ChangeDetectionStrategy, Component, DestroyRef, Injectable, inject, signal } from '@angular/core';

export interface SnackNotice {
  readonly message: string;
  readonly action: string;
}

/** One short notice at the bottom of the window with an action that closes it. */
@Injectable({ providedIn: 'root' })
export class SnackBar {
  private timer: ReturnType<typeof setTimeout> | null = null;
  readonly notice = signal<SnackNotice | null>(null);

  constructor() {
    inject(DestroyRef).onDestroy(() => this.clearTimer());
  }

  /** Shows `message`, replacing any notice shown, for `durationMs`. */
  open(message: string, action: string, durationMs: number): void {
    this.clearTimer();
    this.notice.set({ message, action });
    this.timer = setTimeout(() => this.dismiss(), durationMs);
  }

  dismiss(): void {
    this.clearTimer();
    this.notice.set(null);
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

@Component({
  selector: 'vel-snack-bar',
  template: `
    @if (snack.notice(); as notice) {
      <div class="snack" role="status">
        <span>{{ notice.message }}</span>
        <button type="button" (click)="snack.dismiss()">{{ notice.action }}</button>
      </div>
    }
  `,
  styles: `
    .snack {
      position: fixed;
      left: 50%;
      bottom: 24px;
      z-index: 10000;
      transform: translateX(-50%);
      display: flex;
      align-items: center;
      gap: 16px;
      max-width: 560px;
      padding: 10px 16px;
      border-radius: 8px;
      background: #1f2937;
      color: #f3f4f6;
      box-shadow: 0 8px 24px rgba(0, 0, 0, 0.45);
    }
    button {
      border: none;
      background: none;
      color: var(--color-primary-500);
      font: inherit;
      font-weight: 600;
      cursor: pointer;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelSnackBar {
  protected readonly snack = inject(SnackBar);
}
