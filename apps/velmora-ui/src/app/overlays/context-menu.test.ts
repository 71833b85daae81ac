import { TestBed } from '@angular/core/testing';

import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { DevModeService } from '../settings/dev-mode-service';
import { VelContextMenu } from './context-menu';
import { contextMenuPosition } from './context-menu-position';

describe('contextMenuPosition', () => {
  const win = { width: 1440, height: 900 };
  it.each([
    { name: '50 px from the right edge', pointer: { x: 1390, y: 100 }, inspect: false, expected: { x: 1240, y: 100 } },
    { name: 'near the bottom, short menu', pointer: { x: 10, y: 880 }, inspect: false, expected: { x: 10, y: 810 } },
    { name: 'near the bottom, with Inspect', pointer: { x: 10, y: 880 }, inspect: true, expected: { x: 10, y: 770 } },
    { name: 'room everywhere', pointer: { x: 300, y: 300 }, inspect: true, expected: { x: 300, y: 300 } },
  ])('$name', ({ pointer, inspect, expected }) => {
    expect(contextMenuPosition(pointer, win, inspect)).toEqual(expected);
  });
});

describe('VelContextMenu', () => {
  let bridge: FakeBridge;
  beforeEach(() => (bridge = new FakeBridge().install()));
  afterEach(() => FakeBridge.uninstall());

  async function rightClick(fixture: { whenStable(): Promise<unknown> }, init: MouseEventInit = {}) {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 20, ...init });
    document.body.dispatchEvent(event);
    await fixture.whenStable();
    return event;
  }

  function labels(el: HTMLElement): string[] {
    return [...el.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent!.replace(/\s+/g, ' ').trim());
  }

  it.each([
    { name: 'user', eligible: false, expected: ['‹ Back', '↻ Reload'] },
    { name: 'administrator', eligible: true, expected: ['‹ Back', '↻ Reload', '⚙ Inspect Element'] },
  ])('shows the entries of a $name', async ({ eligible, expected }) => {
    TestBed.inject(DevModeService).setEligible(eligible);
    const fixture = TestBed.createComponent(VelContextMenu);
    await fixture.whenStable();
    const event = await rightClick(fixture);
    expect(event.defaultPrevented).toBe(true);
    expect(labels(fixture.nativeElement)).toEqual(expected);
  });

  it('leaves a right-click that another handler claimed', async () => {
    const fixture = TestBed.createComponent(VelContextMenu);
    await fixture.whenStable();
    const target = document.createElement('div');
    document.body.appendChild(target);
    target.addEventListener('contextmenu', (e) => e.preventDefault());
    target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await fixture.whenStable();
    expect(labels(fixture.nativeElement)).toEqual([]);
    target.remove();
  });

  it('closes on a click elsewhere and on Escape', async () => {
    const fixture = TestBed.createComponent(VelContextMenu);
    await fixture.whenStable();
    await rightClick(fixture);
    document.body.click();
    await fixture.whenStable();
    expect(labels(fixture.nativeElement)).toEqual([]);
    await rightClick(fixture);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await fixture.whenStable();
    expect(labels(fixture.nativeElement)).toEqual([]);
  });

  it('opens the inspector and logs a failure as a warning', async () => {
    bridge.commands['open_devtools'] = rejectWith('not allowed');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    TestBed.inject(DevModeService).setEligible(true);
    const fixture = TestBed.createComponent(VelContextMenu);
    await fixture.whenStable();
    await rightClick(fixture);
    const inspect = [...(fixture.nativeElement as HTMLElement).querySelectorAll('[role="menuitem"]')].pop() as HTMLElement;
    inspect.click();
    await flushPromises();
    expect(bridge.commandNames()).toEqual(['open_devtools']);
    expect(warn).toHaveBeenCalledWith('DevTools not available:', 'not allowed');
    warn.mockRestore();
  });
});
