import { TestBed } from '@angular/core/testing';

import { ApiLock } from '../bridge/api-lock';
import { CommandHandler, FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { UpdateService } from './update-service';

describe('UpdateService.init loads the API lock', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  const locked: CommandHandler = () => true;
  const unlocked: CommandHandler = () => false;

  it.each([
    { name: 'version known, locked', version: () => '0.4.2', lock: locked, current: '0.4.2', apiLocked: true, since: '0.5.0' },
    { name: 'version query fails, locked', version: rejectWith('not allowed'), lock: locked, current: '0.0.0', apiLocked: true, since: '0.5.0' },
    { name: 'version query fails, not locked', version: rejectWith('not allowed'), lock: unlocked, current: '0.0.0', apiLocked: false, since: null },
    { name: 'lock check fails', version: () => '0.4.2', lock: rejectWith('Secure storage not initialized.'), current: '0.4.2', apiLocked: false, since: null },
  ])('$name', async ({ version, lock, current, apiLocked, since }) => {
    const bridge = new FakeBridge({
      'plugin:app|version': version,
      check_update_lock: lock,
      get_setting: ({ key }) => (key === 'update.api_locked_since' ? '0.5.0' : null),
    }).install();
    const updates = TestBed.inject(UpdateService);
    await updates.init();
    expect(updates.currentVersion()).toBe(current);
    // The lock the API tunnel reads.
    const tunnelLock = TestBed.inject(ApiLock);
    expect([tunnelLock.locked(), tunnelLock.since()]).toEqual([apiLocked, since]);
    expect(bridge.count('check_update_lock')).toBe(1);
  });
});
