import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { IconProvider, PixelIcon, iconPixels } from './icon';

@Component({
  imports: [PixelIcon],
  template: `<pixel-icon [name]="name()" [provider]="provider()" size="large" ariaLabel="Label" />`,
})
class Host {
  readonly name = signal('');
  readonly provider = signal<IconProvider>('material');
}

describe('PixelIcon', () => {
  it.each([
    { provider: 'material' as const, name: 'call_split', selector: 'span.material-symbols-outlined', text: 'call_split' },
    { provider: 'phosphor' as const, name: 'users-three', selector: 'i.ph.ph-users-three', text: '' },
    { provider: 'image' as const, name: '/velmora-logo.svg', selector: 'img[src="/velmora-logo.svg"][alt="Label"]', text: '' },
  ])('draws a $provider icon', async ({ provider, name, selector, text }) => {
    const fixture = TestBed.createComponent(Host);
    fixture.componentInstance.name.set(name);
    fixture.componentInstance.provider.set(provider);
    await fixture.whenStable();
    const drawn = (fixture.nativeElement as HTMLElement).querySelector(selector) as HTMLElement | null;
    expect(drawn).not.toBeNull();
    expect(drawn!.textContent).toBe(text);
    expect(drawn!.style.fontSize || drawn!.getAttribute('width')).toMatch(/^32(px)?$/);
  });

  it('offers no provider whose icons the page cannot draw', () => {
    // @ts-expect-error "iconify" needs a run-time library and icon data that are not bundled.
    const refused: IconProvider = 'iconify';
    expect(refused).toBe('iconify');
  });

  it.each([
    { size: 'small' as const, custom: null, px: 18 },
    { size: 'medium' as const, custom: null, px: 24 },
    { size: 'large' as const, custom: null, px: 32 },
    { size: 'xlarge' as const, custom: null, px: 48 },
    { size: 'custom' as const, custom: 40, px: 40 },
    { size: 'custom' as const, custom: null, px: 24 },
  ])('$size ($custom) is $px pixels', ({ size, custom, px }) => {
    expect(iconPixels(size, custom)).toBe(px);
  });
});
