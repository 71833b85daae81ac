import { ChangeDetectionStrategy, Component, computed, input, linkedSignal } from '@angular/core';

import { AVATAR_PALETTE, avatarColorIndex, avatarInitials } from './avatar-initials';

const AVATAR_SIZES = { small: 32, medium: 40, large: 64 } as const;

/** A user's picture, or a coloured circle with the initials of the name. */
@Component({
  selector: 'pixel-avatar',
  template: `
    @if (showImage()) {
      <img
        class="avatar"
        [src]="src()"
        [alt]="alt()"
        [style.width.px]="pixels()"
        [style.height.px]="pixels()"
        (error)="imageFailed()"
      />
    } @else {
      <span
        class="avatar initials"
        [style.width.px]="pixels()"
        [style.height.px]="pixels()"
        [style.font-size.px]="pixels() * 0.4"
        [style.background]="color()"
        [attr.aria-label]="alt()"
        role="img"
        >{{ initials() }}</span
      >
    }
  `,
  styles: `
    :host {
      display: inline-flex;
    }
    .avatar {
      border-radius: 50%;
      object-fit: cover;
    }
    .initials {
      display: inline-flex;
      align-items: center;
      justify-content: center;
      color: #fff;
      font-weight: 600;
      user-select: none;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelAvatar {
  readonly src = input<string | null | undefined>(null);
  readonly alt = input('User avatar');
  readonly name = input<string | null | undefined>('');
  readonly size = input<'small' | 'medium' | 'large'>('medium');

  /** Falls back to the initials when the picture cannot be loaded (it may live off this machine). */
  private readonly broken = linkedSignal({ source: this.src, computation: () => false });

  protected readonly showImage = computed(() => !!this.src()?.trim() && !this.broken());
  protected readonly pixels = computed(() => AVATAR_SIZES[this.size()]);
  protected readonly initials = computed(() => avatarInitials(this.name()));
  protected readonly color = computed(() => AVATAR_PALETTE[avatarColorIndex(this.name())]);

  protected imageFailed(): void {
    this.broken.set(true);
  }
}
