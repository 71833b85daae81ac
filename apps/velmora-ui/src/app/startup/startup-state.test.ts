import { TestBed } from '@angular/core/testing';

import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { AuthService } from '../auth/auth-service';
import { DesktopAuthService } from '../auth/desktop-auth-service';
import { StartupState } from './startup-state';

describe('StartupState.restoreSession', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    TestBed.configureTestingModule({ providers: [{ provide: AuthService, useExisting: DesktopAuthService }] });
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it.each([
    { name: 'fresh launch: no account command', ready: false, calls: ['get_shelter_status'] },
    { name: 'reload with an open store: restore', ready: true, calls: ['get_shelter_status', 'is_authenticated'] },
  ])('$name', async ({ ready, calls }) => {
    const bridge = new FakeBridge({ get_shelter_status: () => ({ ready }), is_authenticated: () => false }).install();
    const startup = TestBed.inject(StartupState);
    await startup.restoreSession();
    expect(bridge.commandNames()).toEqual(calls);
    expect(startup.error()).toBeNull();
  });

  it('keeps a rejected status as an error, and Retry clears it', async () => {
    const bridge = new FakeBridge({ get_shelter_status: rejectWith('state poisoned') }).install();
    const startup = TestBed.inject(StartupState);
    await expect(startup.restoreSession()).resolves.toBeUndefined();
    expect(startup.error()).toBe('state poisoned');
    bridge.commands['get_shelter_status'] = () => ({ ready: false });
    await startup.retry();
    expect(startup.error()).toBeNull();
    expect(startup.retrying()).toBe(false);
  });
});
