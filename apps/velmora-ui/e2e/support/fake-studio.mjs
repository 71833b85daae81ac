// The fake application with what the frame and the settings screen need on
// top of FakeApp: registered drives with purposes (removing a drive drops its
// purposes, as the store's cascade does), probe results, volume details, a
// settings table, the warm-up and download commands, and the shell's folder
// and message dialogs answering from prepared values.
import { FakeApp, USER } from './fake-app.mjs';

const GIB = 1024 ** 3;
const COLORS = ['#42a5f5', '#ab47bc', '#26a69a', '#ffa726', '#ec407a', '#9ccc65', '#ef5350', '#26c6da', '#5c6bc0', '#ff7043'];

export class FakeStudio extends FakeApp {
  constructor({ role = 'user', drives = null, settings = {}, ...options } = {}) {
    super({ marker: true, signedIn: true, ...options });
    this.user = { ...USER, appRole: role };
    this.drives = drives ?? [
      drive('d1', 'Velmora', '/home/ada/Documents/Velmora', { isDefault: true }),
      drive('d2', 'Archive', '/mnt/archive/Velmora', { speedTier: 'ssd', color: COLORS[1] }),
    ];
    this.purposes = [];
    this.unavailable = new Set();
    this.settings = new Map(Object.entries(settings));
    /** Answers of the folder dialog, first one first; null cancels. */
    this.folderAnswers = [];
    /** Answers of the message dialog, first one first. */
    this.messageAnswers = [];
    this.downloadTasks = [];
    this.dialogs = [];
  }

  commands() {
    return {
      ...super.commands(),
      get_me: () => {
        this.requireStore();
        return { ...this.user };
      },
      get_setting: ({ key }) => this.settings.get(key) ?? null,
      set_setting: ({ key, value }) => {
        this.settings.set(key, value);
        return null;
      },
      list_velstores: () => this.drives.map((d) => ({ ...d })),
      probe_velstores: () => this.drives.filter((d) => d.enabled).map((d) => this.probe(d)),
      get_drive_purposes: () => this.purposes.map((p) => ({ ...p })),
      register_velstore: ({ request }) => {
        const path = request.path.replace(/\/+$/, '') + '/Velmora';
        const known = this.drives.find((d) => d.path === path);
        if (known) return { ...known, speedTier: 'unknown', maxBytes: null };
        const added = drive(`d${this.drives.length + 1}-${Date.now()}`, request.label, path, {
          isDefault: this.drives.length === 0,
          color: COLORS[this.drives.length % 10],
        });
        this.drives.push(added);
        return { ...added };
      },
      remove_velstore: ({ id }) => {
        const removed = this.drives.find((d) => d.id === id);
        this.drives = this.drives.filter((d) => d.id !== id);
        this.purposes = this.purposes.filter((p) => p.driveId !== id);
        if (removed?.isDefault && this.drives.length > 0) this.drives[0].isDefault = true;
        return null;
      },
      set_default_velstore: ({ id }) => {
        for (const d of this.drives) d.isDefault = d.id === id;
        return null;
      },
      set_drive_purpose: ({ request }) => {
        if (!this.drives.some((d) => d.id === request.driveId)) throw 'Failed to set drive purpose: FOREIGN KEY constraint failed';
        this.purposes = [...this.purposes.filter((p) => p.purpose !== request.purpose), { ...request }];
        return null;
      },
      get_drive_detail: () => ({
        volumeName: 'Archive',
        filesystem: 'ext4',
        partitionType: null,
        protocol: 'USB',
        deviceModel: 'Portable SSD',
        deviceNode: '/dev/sdb1',
        diskUuid: '5e1f0a2b-0c3d-4e5f-8a9b-0c1d2e3f4a5b',
        smartStatus: null,
        container: null,
      }),
      purge_model_cache: () => 'Purged 2 files (48.0 MB)',
      ovri_ai_warmup_status: () => ({ proteusRuntime: 'skipped', modelTesselLite: 'ready', modelTesselCore: 'skipped' }),
      get_quib_download_tasks: () => this.downloadTasks,
      'plugin:dialog|open': (args) => {
        this.dialogs.push({ kind: 'open', args });
        return this.folderAnswers.shift() ?? null;
      },
      'plugin:dialog|message': (args) => {
        this.dialogs.push({ kind: 'message', args });
        return this.messageAnswers.shift() ?? false;
      },
    };
  }

  probe(d) {
    if (this.unavailable.has(d.id)) {
      return status(d, { available: false, totalBytes: 0, freeBytes: 0, location: 'unknown' });
    }
    return status(d, { totalBytes: 500 * GIB, freeBytes: 125 * GIB, location: d.id === 'd2' ? 'external' : 'internal' });
  }
}

export function drive(id, label, path, extra = {}) {
  return { id, label, path, speedTier: 'unknown', maxBytes: null, isDefault: false, enabled: true, color: COLORS[0], ...extra };
}

function status(d, extra) {
  return {
    id: d.id,
    label: d.label,
    path: d.path,
    speedTier: d.speedTier,
    location: 'internal',
    volumeName: null,
    isDefault: d.isDefault,
    available: true,
    totalBytes: 0,
    freeBytes: 0,
    driveUsedBytes: 0,
    color: d.color,
    ...extra,
  };
}
