import { Injectable, inject, signal } from '@angular/core';

import { AnalyticsService } from '../analytics/analytics-service';
import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { LatestRequest } from '../shared/latest-request';
import { NativeDialogs } from '../shared/native-dialogs';
import { DriveCommands, DriveDetail, DrivePurpose, DriveStatus, DriveView } from './drive-commands';
import { driveLabelFromPath } from './drive-format';

export const FOLDER_DIALOG_TITLE = 'Choose VelStore Location';
export const REMOVE_DIALOG_TITLE = 'Remove Drive';

/** The question asked before a drive is removed. */
export function removeDriveQuestion(drive: Pick<DriveStatus, 'label' | 'path'>): string {
  return (
    `Remove "${drive.label}" from Velmora? Its run history and storage preferences are removed too. ` +
    `The files in ${drive.path} stay on disk.`
  );
}

/** A listed drive shown before the probe has answered. */
export function unprobedEntry(drive: DriveView): DriveStatus {
  return {
    id: drive.id,
    label: drive.label,
    path: drive.path,
    speedTier: drive.speedTier,
    location: 'unknown',
    volumeName: null,
    isDefault: drive.isDefault,
    available: true,
    totalBytes: 0,
    freeBytes: 0,
    driveUsedBytes: 0,
    color: drive.color,
  };
}

/** The state and actions of the settings screen; it keeps nothing between visits. */
@Injectable()
export class SettingsStore {
  private readonly drivesApi = inject(DriveCommands);
  private readonly dialogs = inject(NativeDialogs);
  private readonly bridge = inject(Bridge);
  private readonly analytics = inject(AnalyticsService);
  /** One ticket per drive refresh: a late list or probe of an older refresh is dropped. */
  private readonly refreshes = new LatestRequest();

  readonly drives = signal<readonly DriveStatus[]>([]);
  readonly purposes = signal<readonly DrivePurpose[]>([]);
  readonly error = signal<string | null>(null);
  readonly purging = signal(false);
  readonly purgeResult = signal<string | null>(null);

  load(): void {
    void this.refreshDrives();
    void this.refreshPurposes();
  }

  async refreshDrives(): Promise<void> {
    const refresh = this.refreshes.begin();
    let listed: DriveView[];
    try {
      listed = await this.drivesApi.list();
    } catch (e) {
      console.error('[Settings] Failed to list drives:', errorText(e));
      this.error.set(`Failed to load drives: ${errorText(e)}`);
      return;
    }
    console.info('[Settings] list_velstores returned:', listed.length, 'drives');
    if (!this.refreshes.isLatest(refresh)) return;
    this.drives.set(listed.map(unprobedEntry));
    this.drivesApi.probe().then(
      (probed) => {
        console.info('[Settings] probe completed:', probed.length, 'drives');
        if (this.refreshes.isLatest(refresh)) this.drives.set(probed);
      },
      (e: unknown) => console.warn('[Settings] Probe failed (drives still shown):', errorText(e)),
    );
  }

  async refreshPurposes(): Promise<void> {
    try {
      this.purposes.set(await this.drivesApi.purposes());
    } catch (e) {
      console.error('[Settings] Failed to load purposes:', errorText(e));
    }
  }

  async addDrive(): Promise<void> {
    this.error.set(null);
    try {
      const path = await this.dialogs.chooseFolder(FOLDER_DIALOG_TITLE);
      if (path === null) return;
      const drive = await this.drivesApi.register(driveLabelFromPath(path), path);
      this.analytics.capture('drive_registered', { drive_label: drive.label, speed_tier: drive.speedTier });
      await this.refreshDrives();
    } catch (e) {
      console.error('[Settings] Failed to add drive:', errorText(e));
      this.error.set(errorText(e));
    }
  }

  /**
   * Removing a drive also forgets its runs and purposes (the files stay on
   * disk), so it asks first; Cancel sends nothing.
   */
  async removeDrive(drive: DriveStatus): Promise<void> {
    try {
      if (!(await this.dialogs.confirm(removeDriveQuestion(drive), REMOVE_DIALOG_TITLE))) return;
      await this.drivesApi.remove(drive.id);
      this.analytics.capture('drive_removed', { drive_label: drive.label });
      await this.refreshDrives();
      await this.refreshPurposes();
    } catch (e) {
      console.error('[Settings] Failed to remove drive:', errorText(e));
    }
  }

  async makeDefault(drive: DriveStatus): Promise<void> {
    try {
      await this.drivesApi.setDefault(drive.id);
      this.analytics.capture('drive_default_changed', { drive_label: drive.label, speed_tier: drive.speedTier });
      await this.refreshDrives();
    } catch (e) {
      console.error('[Settings] Failed to set default:', errorText(e));
    }
  }

  /** Assigns a drive to a purpose; the empty choice ("Use default drive") sends nothing. */
  async choosePurposeDrive(purpose: string, driveId: string): Promise<void> {
    if (!driveId) return;
    try {
      await this.drivesApi.setPurpose(purpose, driveId);
      await this.refreshPurposes();
    } catch (e) {
      console.error('[Settings] Failed to set purpose:', errorText(e));
    }
  }

  purposeDriveId(purpose: string): string {
    return this.purposes().find((p) => p.purpose === purpose)?.driveId ?? '';
  }

  /** The volume facts of a drive; null (and logged) when they cannot be read. */
  async driveDetail(drive: DriveStatus): Promise<DriveDetail | null> {
    try {
      return await this.drivesApi.detail(drive.path);
    } catch (e) {
      console.error('[Settings] Failed to get drive detail:', errorText(e));
      return null;
    }
  }

  async purgeModelCache(): Promise<void> {
    this.purgeResult.set(null);
    this.purging.set(true);
    try {
      this.purgeResult.set(String(await this.bridge.invoke<string>('purge_model_cache')));
    } catch (e) {
      this.purgeResult.set(`Error: ${errorText(e)}`);
    } finally {
      this.purging.set(false);
    }
  }
}
