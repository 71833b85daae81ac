import { ComponentFixture, TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { textParts, visibleText } from '../../testing/dom-text';
import { CommandHandler, FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { settle } from '../../testing/settle';
import { DevModeService } from './dev-mode-service';
import { DriveDetail, DrivePurpose, DriveStatus, DriveView } from './drive-commands';
import { UpdateService } from '../updates/update-service';
import { SettingsOverviewComponent } from './settings-overview';
import { FOLDER_DIALOG_TITLE, REMOVE_DIALOG_TITLE, removeDriveQuestion } from './settings-store';

const GIB = 1024 ** 3;

function view(id: string, label: string, path: string, extra: Partial<DriveView> = {}): DriveView {
  return { id, label, path, speedTier: 'unknown', maxBytes: null, isDefault: false, enabled: true, color: null, ...extra };
}

function status(drive: DriveView, extra: Partial<DriveStatus> = {}): DriveStatus {
  return {
    id: drive.id,
    label: drive.label,
    path: drive.path,
    speedTier: drive.speedTier,
    location: 'internal',
    volumeName: null,
    isDefault: drive.isDefault,
    available: true,
    totalBytes: 100 * GIB,
    freeBytes: 25 * GIB,
    driveUsedBytes: 0,
    color: drive.color,
    ...extra,
  };
}

const DETAIL: DriveDetail = {
  volumeName: 'Archive',
  filesystem: 'ext4',
  partitionType: null,
  protocol: 'USB',
  deviceModel: 'T7',
  deviceNode: '/dev/sdb1',
  diskUuid: 'abcd-1234',
  smartStatus: 'Failing',
  container: null,
};

/** The application's drive commands over a small in-memory drive list. */
class DriveModel {
  drives: DriveView[] = [
    view('d1', 'Velmora', '/home/u/Documents/Velmora', { isDefault: true, color: '#42a5f5' }),
    view('d2', 'Archive', '/mnt/archive/Velmora', { speedTier: 'ssd', color: '#ab47bc' }),
  ];
  purposes: DrivePurpose[] = [{ purpose: 'stems', driveId: 'd2' }];
  unavailable = new Set<string>();

  commands(): Record<string, CommandHandler> {
    return {
      list_velstores: () => this.drives.map((d) => ({ ...d })),
      probe_velstores: () => this.drives.map((d) => status(d, this.unavailable.has(d.id) ? { available: false, totalBytes: 0, freeBytes: 0, location: 'unknown' } : { location: d.id === 'd2' ? 'external' : 'internal' })),
      get_drive_purposes: () => this.purposes.map((p) => ({ ...p })),
      register_velstore: ({ request }) => {
        const { label, path } = request as { label: string; path: string };
        const drive = view(`d${this.drives.length + 1}`, label, `${path.replace(/\/$/, '')}/Velmora`);
        this.drives.push(drive);
        return drive;
      },
      remove_velstore: ({ id }) => {
        this.drives = this.drives.filter((d) => d.id !== id);
        this.purposes = this.purposes.filter((p) => p.driveId !== id);
        return null;
      },
      set_default_velstore: ({ id }) => {
        this.drives = this.drives.map((d) => ({ ...d, isDefault: d.id === id }));
        return null;
      },
      set_drive_purpose: ({ request }) => {
        const { purpose, driveId } = request as DrivePurpose;
        this.purposes = [...this.purposes.filter((p) => p.purpose !== purpose), { purpose, driveId }];
        return null;
      },
      get_drive_detail: () => DETAIL,
      purge_model_cache: () => 'Purged 3 files (12.0 MB)',
    };
  }
}

describe('SettingsOverviewComponent', () => {
  let bridge: FakeBridge;
  let model: DriveModel;

  beforeEach(() => {
    model = new DriveModel();
    bridge = new FakeBridge(model.commands()).install();
    TestBed.configureTestingModule({ providers: [provideRouter([])] });
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
    document.querySelectorAll('.cdk-overlay-container').forEach((e) => e.remove());
  });

  async function open(): Promise<ComponentFixture<SettingsOverviewComponent>> {
    const fixture = TestBed.createComponent(SettingsOverviewComponent);
    fixture.detectChanges();
    await settle(fixture);
    return fixture;
  }

  function cards(fixture: ComponentFixture<unknown>): string[][] {
    return [...(fixture.nativeElement as HTMLElement).querySelectorAll('li.drive')].map((li) =>
      textParts(li).filter((t) => t !== 'hard_drive' && t !== 'more_vert'),
    );
  }

  async function menu(fixture: ComponentFixture<unknown>, label: string): Promise<string[]> {
    (fixture.nativeElement as HTMLElement).querySelector<HTMLButtonElement>(`button[aria-label="Actions for ${label}"]`)!.click();
    fixture.detectChanges();
    return [...(fixture.nativeElement as HTMLElement).querySelectorAll('[role="menuitem"]')].map((b) => b.textContent!.trim());
  }

  async function pick(fixture: ComponentFixture<unknown>, item: string) {
    [...(fixture.nativeElement as HTMLElement).querySelectorAll<HTMLButtonElement>('[role="menuitem"]')]
      .find((b) => b.textContent!.trim() === item)!
      .click();
    await settle(fixture);
  }

  function button(fixture: ComponentFixture<unknown>, text: string): HTMLButtonElement {
    return [...(fixture.nativeElement as HTMLElement).querySelectorAll<HTMLButtonElement>('button')].find(
      (b) => b.textContent!.trim() === text,
    )!;
  }

  it('lists the drives at once and replaces them with the probe; an unreachable drive reads "Disconnected"', async () => {
    model.unavailable.add('d2');
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    const probe = model.commands()['probe_velstores'];
    bridge.commands['probe_velstores'] = async (args) => {
      await held;
      return probe(args);
    };
    const fixture = await open();
    expect(cards(fixture)).toEqual([
      ['Velmora', '/home/u/Documents/Velmora', 'Default', '0 B free of 0 B'],
      ['Archive', '/mnt/archive/Velmora', 'SSD', '0 B free of 0 B'],
    ]);
    release();
    await settle(fixture);
    expect(cards(fixture)).toEqual([
      ['Velmora', '/home/u/Documents/Velmora', 'Default', '25.0 GB free of 100.0 GB'],
      ['Archive', '/mnt/archive/Velmora', 'Disconnected', 'SSD'],
    ]);
    expect((fixture.nativeElement as HTMLElement).querySelector('li.drive.unavailable')!.getAttribute('aria-label')).toBe('Archive');
    expect(await menu(fixture, 'Archive')).toEqual(['Show Info', 'Remove Drive']);
  });

  it.each([
    { name: 'a folder with a trailing separator', chosen: '/Volumes/Archive/', label: 'Archive', registered: true },
    { name: 'the root', chosen: '/', label: 'VelStore', registered: true },
    { name: 'a list answer takes its first path', chosen: ['/srv/music'], label: 'music', registered: true },
    { name: 'cancelled', chosen: null, label: null, registered: false },
  ])('Add Drive: $name', async ({ chosen, label, registered }) => {
    bridge.commands['plugin:dialog|open'] = () => chosen;
    const fixture = await open();
    const before = bridge.count('list_velstores');
    button(fixture, 'Add Drive').click();
    await settle(fixture);
    expect(bridge.calls.find((c) => c.cmd === 'plugin:dialog|open')!.args).toEqual({
      options: { title: FOLDER_DIALOG_TITLE, directory: true, multiple: false },
    });
    const register = bridge.calls.filter((c) => c.cmd === 'register_velstore').map((c) => c.args);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    expect(register).toEqual(registered ? [{ request: { label, path, speedTier: null, maxBytes: null } }] : []);
    expect(bridge.count('list_velstores')).toBe(before + (registered ? 1 : 0));
    expect(cards(fixture).length).toBe(registered ? 3 : 2);
  });

  it('a failed registration shows its text in the banner; a new attempt clears it', async () => {
    bridge.commands['plugin:dialog|open'] = () => '/etc/passwd';
    bridge.commands['register_velstore'] = rejectWith("Path '/etc/passwd' is not a directory");
    const fixture = await open();
    button(fixture, 'Add Drive').click();
    await settle(fixture);
    const banner = () => (fixture.nativeElement as HTMLElement).querySelector('[role="alert"]');
    expect(banner()!.textContent!.trim()).toBe("Path '/etc/passwd' is not a directory");
    bridge.commands['plugin:dialog|open'] = () => null;
    button(fixture, 'Add Drive').click();
    await settle(fixture);
    expect(banner()).toBeNull();
  });

  it('a failed listing shows "Failed to load drives: " and the error', async () => {
    bridge.commands['list_velstores'] = rejectWith('DB error: disk I/O error');
    const fixture = await open();
    expect((fixture.nativeElement as HTMLElement).querySelector('[role="alert"]')!.textContent!.trim()).toBe(
      'Failed to load drives: DB error: disk I/O error',
    );
    expect(visibleText(fixture.nativeElement)).toContain('No drives registered. Add a folder to get started.');
    expect(visibleText(fixture.nativeElement)).not.toContain('Storage Preferences');
  });

  it('Remove Drive asks first: Cancel sends nothing, OK removes and refreshes drives and purposes', async () => {
    const answers = [false, true];
    bridge.commands['plugin:dialog|message'] = () => answers.shift();
    const fixture = await open();
    await menu(fixture, 'Archive');
    await pick(fixture, 'Remove Drive');
    expect(bridge.count('remove_velstore')).toBe(0);
    expect(cards(fixture).length).toBe(2);

    await menu(fixture, 'Archive');
    const calls = bridge.calls.length;
    await pick(fixture, 'Remove Drive');
    expect(bridge.calls.find((c) => c.cmd === 'plugin:dialog|message')!.args).toEqual({
      message: removeDriveQuestion({ label: 'Archive', path: '/mnt/archive/Velmora' }),
      title: REMOVE_DIALOG_TITLE,
      kind: 'warning',
      buttons: 'OkCancel',
    });
    expect(removeDriveQuestion({ label: 'A', path: '/p' })).toContain('The files in /p stay on disk.');
    expect(bridge.commandNames().slice(calls)).toEqual([
      'plugin:dialog|message',
      'remove_velstore',
      'list_velstores',
      'probe_velstores',
      'get_drive_purposes',
    ]);
    expect(bridge.calls.find((c) => c.cmd === 'remove_velstore')!.args).toEqual({ id: 'd2' });
    expect(cards(fixture).map((c) => c[0])).toEqual(['Velmora']);
  });

  it('a dialog that cannot be shown removes nothing', async () => {
    bridge.commands['plugin:dialog|message'] = rejectWith('Command plugin:dialog|message not allowed by ACL');
    const fixture = await open();
    await menu(fixture, 'Archive');
    await pick(fixture, 'Remove Drive');
    expect(bridge.count('remove_velstore')).toBe(0);
  });

  it('Make Default is offered for other available drives and marks the drive', async () => {
    const fixture = await open();
    expect(await menu(fixture, 'Velmora')).toEqual(['Show Info', 'Remove Drive']);
    (fixture.nativeElement as HTMLElement).click();
    fixture.detectChanges();
    expect(await menu(fixture, 'Archive')).toEqual(['Show Info', 'Make Default', 'Remove Drive']);
    await pick(fixture, 'Make Default');
    expect(bridge.calls.find((c) => c.cmd === 'set_default_velstore')!.args).toEqual({ id: 'd2' });
    expect(cards(fixture).map((c) => c.includes('Default'))).toEqual([false, true]);
  });

  it('purposes: a drive is assigned, "Use default drive" sends nothing', async () => {
    const fixture = await open();
    const select = (p: string) => (fixture.nativeElement as HTMLElement).querySelector<HTMLSelectElement>(`#purpose-${p}`)!;
    expect([select('masters').value, select('stems').value]).toEqual(['', 'd2']);
    expect([...select('masters').options].map((o) => o.textContent)).toEqual(['Use default drive', 'Velmora', 'Archive']);

    select('masters').value = 'd1';
    select('masters').dispatchEvent(new Event('change'));
    await settle(fixture);
    expect(bridge.calls.filter((c) => c.cmd === 'set_drive_purpose').map((c) => c.args)).toEqual([
      { request: { purpose: 'masters', driveId: 'd1' } },
    ]);
    expect(select('masters').value).toBe('d1');

    const calls = bridge.calls.length;
    select('stems').value = '';
    select('stems').dispatchEvent(new Event('change'));
    await settle(fixture);
    expect(bridge.calls.length).toBe(calls);
  });

  it('Show Info opens the volume facts; a failed detail opens nothing', async () => {
    const fixture = await open();
    await menu(fixture, 'Archive');
    await pick(fixture, 'Show Info');
    expect(bridge.calls.find((c) => c.cmd === 'get_drive_detail')!.args).toEqual({ path: '/mnt/archive/Velmora' });
    const dialog = document.querySelector('velmora-drive-info-dialog')!;
    expect(textParts(dialog.querySelector('.badges')!)).toEqual(['SSD', 'External', 'ext4', 'SMART: Failing']);
    expect(dialog.querySelector('.badge.warn')!.textContent!.trim()).toBe('SMART: Failing');
    expect(textParts(dialog.querySelector('dl')!)).toEqual([
      'Volume', 'Archive', 'Path', '/mnt/archive/Velmora', 'Device', '/dev/sdb1', 'Model', 'T7', 'Filesystem', 'ext4',
      'Protocol', 'USB', 'Speed Tier', 'SSD', 'Location', 'External', 'UUID', 'abcd-1234',
      'Total Space', '100.0 GB', 'Free Space', '25.0 GB', 'SMART Status', 'Failing',
    ]);
    expect(dialog.querySelector('dd.mono')!.textContent).toBe('/dev/sdb1');
    expect((dialog.closest('.cdk-overlay-pane') as HTMLElement).style.width).toBe('520px');
    [...dialog.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Close')!.click();
    await settle(fixture);
    expect(document.querySelector('velmora-drive-info-dialog')).toBeNull();

    bridge.commands['get_drive_detail'] = rejectWith('Drive path does not exist');
    await menu(fixture, 'Velmora');
    await pick(fixture, 'Show Info');
    expect(document.querySelector('velmora-drive-info-dialog')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('[Settings] Failed to get drive detail:', 'Drive path does not exist');
  });

  it('a late probe of an earlier refresh does not hide a drive added meanwhile', async () => {
    let releaseFirst!: () => void;
    const firstHeld = new Promise<void>((ok) => (releaseFirst = ok));
    const probe = model.commands()['probe_velstores'];
    const stale = probe({});
    let probes = 0;
    bridge.commands['probe_velstores'] = async (args) => {
      if (++probes === 1) {
        await firstHeld;
        return stale;
      }
      return probe(args);
    };
    bridge.commands['plugin:dialog|open'] = () => '/srv/new';
    const fixture = await open();
    button(fixture, 'Add Drive').click();
    await settle(fixture);
    releaseFirst();
    await settle(fixture);
    expect(cards(fixture).map((c) => c[0])).toEqual(['Velmora', 'Archive', 'new']);
  });

  it.each([
    { name: 'an administrator with developer mode on', eligible: true, active: true, shown: true },
    { name: 'an administrator with developer mode off', eligible: true, active: false, shown: false },
    { name: 'a user whose stored switch is on', eligible: false, active: true, shown: false },
  ])('Developer Tools for $name', async ({ eligible, active, shown }) => {
    const dev = TestBed.inject(DevModeService);
    dev.active.set(active);
    dev.setEligible(eligible);
    if (!eligible) dev.active.set(active);
    const fixture = await open();
    expect(visibleText(fixture.nativeElement).includes('Developer Tools')).toBe(shown);
  });

  it('Purge Cache shows the reply, "Purging..." while it runs, and "Error: " on failure', async () => {
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(true);
    dev.active.set(true);
    let finish!: (text: string) => void;
    bridge.commands['purge_model_cache'] = () => new Promise<string>((ok) => (finish = ok));
    const fixture = await open();
    button(fixture, 'Purge Cache').click();
    await settle(fixture);
    const purge = () => (fixture.nativeElement as HTMLElement).querySelector<HTMLButtonElement>('.danger-button')!;
    expect([purge().textContent!.trim(), purge().disabled]).toEqual(['Purging...', true]);
    finish('Purged 3 files (12.0 MB)');
    await settle(fixture);
    expect([purge().textContent!.trim(), purge().disabled]).toEqual(['Purge Cache', false]);
    expect((fixture.nativeElement as HTMLElement).querySelector('.purge-result')!.textContent).toBe('Purged 3 files (12.0 MB)');

    bridge.commands['purge_model_cache'] = rejectWith('Failed to read cache dir: Permission denied (os error 13)');
    purge().click();
    await settle(fixture);
    expect((fixture.nativeElement as HTMLElement).querySelector('.purge-result')!.textContent).toBe(
      'Error: Failed to read cache dir: Permission denied (os error 13)',
    );
  });

  it('the sections come in order, the updates with the application version', async () => {
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(true);
    dev.active.set(true);
    TestBed.inject(UpdateService).currentVersion.set('0.4.2');
    const fixture = await open();
    const el = fixture.nativeElement as HTMLElement;
    expect([...el.querySelectorAll('h2')].map((h) => h.textContent!.trim())).toEqual([
      'VelStore Drives',
      'Storage Preferences',
      'Updates',
      'Developer Tools',
    ]);
    expect(visibleText(el.querySelector('vel-update-settings .description')!)).toBe(
      'Configure how Velmora handles updates. Current version: v0.4.2',
    );
  });
});
