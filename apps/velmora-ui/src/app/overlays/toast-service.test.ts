import { TestBed } from '@angular/core/testing';

import { PixelToastContainer } from './toast-container';
import { ToastService, toastIcon } from './toast-service';

describe('ToastService', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    { name: 'default duration', duration: undefined, goneAfter: 5000 },
    { name: 'given duration', duration: 1200, goneAfter: 1200 },
    { name: 'zero keeps it', duration: 0, goneAfter: null },
    { name: 'negative keeps it', duration: -1, goneAfter: null },
  ])('$name', ({ duration, goneAfter }) => {
    const toasts = TestBed.inject(ToastService);
    toasts.error('Upload failed', duration);
    expect(toasts.toasts()[0]).toMatchObject({ type: 'error', message: 'Upload failed', duration: duration ?? 5000 });
    if (goneAfter === null) {
      vi.advanceTimersByTime(60 * 60 * 1000);
      expect(toasts.toasts()).toHaveLength(1);
    } else {
      vi.advanceTimersByTime(goneAfter - 1);
      expect(toasts.toasts()).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(toasts.toasts()).toHaveLength(0);
    }
  });

  it('gives two toasts of the same millisecond different ids, in order of arrival', () => {
    const toasts = TestBed.inject(ToastService);
    const a = toasts.success('one');
    const b = toasts.info('two');
    expect(a).toBe(`toast-1-${Date.now()}`);
    expect(b).toBe(`toast-2-${Date.now()}`);
    expect(toasts.toasts().map((t) => t.message)).toEqual(['one', 'two']);
  });

  it('dismisses one toast and clears all', () => {
    const toasts = TestBed.inject(ToastService);
    const a = toasts.warning('a');
    toasts.show('info', 'b');
    toasts.dismiss(a);
    expect(toasts.toasts().map((t) => t.message)).toEqual(['b']);
    toasts.clear();
    expect(toasts.toasts()).toEqual([]);
  });

  it.each([
    ['success', 'check_circle'],
    ['error', 'error'],
    ['warning', 'warning'],
    ['info', 'info'],
    ['other', 'notifications'],
  ])('icon for %s is %s', (type, icon) => {
    expect(toastIcon(type)).toBe(icon);
  });
});

describe('PixelToastContainer', () => {
  it('shows a toast as an alert and closes it with its Close button', async () => {
    const fixture = TestBed.createComponent(PixelToastContainer);
    TestBed.inject(ToastService).error('Could not save', 0);
    await fixture.whenStable();
    const el: HTMLElement = fixture.nativeElement;
    const alert = el.querySelector('[role="alert"]');
    expect(alert?.textContent).toContain('Could not save');
    (el.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click();
    await fixture.whenStable();
    expect(el.querySelector('[role="alert"]')).toBeNull();
  });
});
