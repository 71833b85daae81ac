import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';

/**
 * The icon sources bundled with the interface. There is no "iconify" provider:
 * its icons need a run-time library and icon data that the page does not
 * carry, so an icon asked of it would draw nothing; naming it fails the build.
 */
export type IconProvider = 'material' | 'phosphor' | 'image';
export type IconSize = 'small' | 'medium' | 'large' | 'xlarge' | 'custom';

const ICON_SIZES: Record<Exclude<IconSize, 'custom'>, number> = {
  small: 18,
  medium: 24,
  large: 32,
  xlarge: 48,
};

/** Pixel size of an icon: the named size, or `customSize` (24 when unset) for "custom". */
export function iconPixels(size: IconSize, customSize?: number | null): number {
  return size === 'custom' ? (customSize ?? 24) : ICON_SIZES[size];
}

/** One icon from a bundled icon font, or an image. */
@Component({
  selector: 'pixel-icon',
  template: `
    @switch (provider()) {
      @case ('material') {
        <span
          class="material-symbols-outlined"
          [class.filled]="variant() === 'filled'"
          [style.font-size.px]="pixels()"
          [style.color]="color()"
          [attr.role]="role()"
          [attr.aria-label]="ariaLabel() || null"
          [attr.aria-hidden]="ariaLabel() ? null : 'true'"
          >{{ name() }}</span
        >
      }
      @case ('phosphor') {
        <i
          [class]="'ph ph-' + name()"
          [style.font-size.px]="pixels()"
          [style.color]="color()"
          [attr.role]="role()"
          [attr.aria-label]="ariaLabel() || null"
        ></i>
      }
      @case ('image') {
        <img
          [src]="src() || name()"
          [alt]="ariaLabel() || ''"
          [width]="pixels()"
          [height]="pixels()"
          [attr.role]="role()"
        />
      }
    }
  `,
  styles: `
    :host {
      display: inline-flex;
      align-items: center;
      justify-content: center;
      line-height: 1;
    }
    .material-symbols-outlined {
      font-variation-settings: 'FILL' 0;
    }
    .material-symbols-outlined.filled {
      font-variation-settings: 'FILL' 1;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelIcon {
  readonly name = input('');
  readonly provider = input<IconProvider>('material');
  readonly variant = input<'filled' | 'outlined'>('filled');
  readonly size = input<IconSize>('medium');
  readonly customSize = input<number | null>(null);
  readonly src = input<string | null>(null);
  readonly color = input<string | null>(null);
  readonly ariaLabel = input<string | null>(null);
  readonly role = input('img');

  protected readonly pixels = computed(() => iconPixels(this.size(), this.customSize()));
}
