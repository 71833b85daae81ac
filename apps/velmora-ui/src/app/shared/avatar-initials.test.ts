import { TestBed } from '@angular/core/testing';

import { PixelAvatar } from './avatar';
import { AVATAR_PALETTE, avatarColorIndex, avatarInitials } from './avatar-initials';

describe('avatarInitials', () => {
  it.each([
    ['Ada', 'A'],
    ['ada lovelace', 'AL'],
    ['Grace Brewster Murray Hopper', 'GH'],
    ['  spaced   out  ', 'SO'],
    ['   ', '?'],
    ['', '?'],
    [null, '?'],
    ['élodie durand', 'ÉD'],
  ])('%s -> %s', (name, expected) => {
    expect(avatarInitials(name)).toBe(expected);
  });
});

describe('avatarColorIndex', () => {
  // Expected values: Java's String.hashCode (the same 31-multiplier hash),
  // computed with Python's integers and wrapped to 32 bits.
  it.each([
    ['', 0],
    ['a', 7],
    ['Ada Lovelace', 3],
    ['Grace Brewster Murray Hopper', 8],
    ['polygenelubricants', 8], // hash is exactly -2^31
    ['zzzzzzzzzzzzzzzzzzzz', 8],
    ['Élodie Durand', 2],
  ])('%s -> entry %i', (name, expected) => {
    expect(avatarColorIndex(name)).toBe(expected);
  });

  it('has ten palette entries', () => {
    expect(AVATAR_PALETTE).toHaveLength(10);
  });
});

describe('PixelAvatar', () => {
  it.each([
    { name: 'image when src is set', src: '/pic.png', person: 'Ada Lovelace', img: true, text: '' },
    { name: 'initials when src is blank', src: '   ', person: 'Ada Lovelace', img: false, text: 'AL' },
    { name: 'question mark for a blank name', src: null, person: '  ', img: false, text: '?' },
  ])('$name', async ({ src, person, img, text }) => {
    const fixture = TestBed.createComponent(PixelAvatar);
    fixture.componentRef.setInput('src', src);
    fixture.componentRef.setInput('name', person);
    fixture.componentRef.setInput('size', 'large');
    await fixture.whenStable();
    const el: HTMLElement = fixture.nativeElement;
    expect(!!el.querySelector('img')).toBe(img);
    if (!img) {
      const circle = el.querySelector('.initials') as HTMLElement;
      expect(circle.textContent?.trim()).toBe(text);
      expect(circle.style.width).toBe('64px');
    }
  });

  it('falls back to the initials when the picture cannot be loaded', async () => {
    const fixture = TestBed.createComponent(PixelAvatar);
    fixture.componentRef.setInput('src', 'https://elsewhere.example/a.png');
    fixture.componentRef.setInput('name', 'Ada Lovelace');
    await fixture.whenStable();
    (fixture.nativeElement as HTMLElement).querySelector('img')!.dispatchEvent(new Event('error'));
    await fixture.whenStable();
    expect((fixture.nativeElement as HTMLElement).querySelector('.initials')?.textContent?.trim()).toBe('AL');
  });
});
