import { Dialog } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, OnInit, inject, signal } from '@angular/core';

import { APP_ENVIRONMENT } from '../app-environment';
import { formatDriveBytes } from '../shared/byte-format';
import { ExternalLinks } from '../shared/external-links';
import { PixelIcon } from '../shared/icon';
import { PixelPageHeader } from '../shared/page-header';
import { VelUpdateSettings } from '../updates/update-settings';
import { DevModeService } from './dev-mode-service';
import { DriveStatus } from './drive-commands';
import { DRIVE_INFO_WIDTH, DriveInfoDialogComponent, DriveInfoData } from './drive-info-dialog';
import { driveInfoRows, driveUsedPercent, hasSpeedTier, speedLabel } from './drive-format';
import { SettingsStore } from './settings-store';

export const DEFAULT_BAR_COLOR = '#42a5f5';

export const STORAGE_PURPOSES = [
  { purpose: 'masters', label: 'Masters', hint: 'Source audio files (songs, beats, recordings)' },
  { purpose: 'stems', label: 'Stems', hint: 'Separated tracks from Tessel (vocals, drums, etc.)' },
] as const;

/** Drives, their purposes and the developer tools. */
@Component({
  selector: 'velmora-settings-overview',
  imports: [PixelIcon, PixelPageHeader, VelUpdateSettings],
  providers: [SettingsStore],
  templateUrl: './settings-overview.html',
  styleUrl: './settings-overview.css',
  host: { '(document:click)': 'closeMenu()' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SettingsOverviewComponent implements OnInit {
  private readonly dialog = inject(Dialog);
  private readonly links = inject(ExternalLinks);
  private readonly productUrl = inject(APP_ENVIRONMENT).productUrl;

  protected readonly store = inject(SettingsStore);
  protected readonly devMode = inject(DevModeService);
  protected readonly purposes = STORAGE_PURPOSES;
  protected readonly openMenuId = signal<string | null>(null);
  protected readonly speedLabel = speedLabel;
  protected readonly hasSpeedTier = hasSpeedTier;
  protected readonly formatBytes = formatDriveBytes;
  protected readonly usedPercent = driveUsedPercent;
  protected readonly defaultBarColor = DEFAULT_BAR_COLOR;

  ngOnInit(): void {
    this.store.load();
  }

  protected toggleMenu(id: string, event: Event): void {
    event.stopPropagation();
    this.openMenuId.update((open) => (open === id ? null : id));
  }

  closeMenu(): void {
    this.openMenuId.set(null);
  }

  protected addDrive(): void {
    void this.store.addDrive();
  }

  protected removeDrive(drive: DriveStatus): void {
    this.closeMenu();
    void this.store.removeDrive(drive);
  }

  protected makeDefault(drive: DriveStatus): void {
    this.closeMenu();
    void this.store.makeDefault(drive);
  }

  protected choosePurposeDrive(purpose: string, event: Event): void {
    void this.store.choosePurposeDrive(purpose, (event.target as HTMLSelectElement).value);
  }

  protected async showInfo(drive: DriveStatus): Promise<void> {
    this.closeMenu();
    const detail = await this.store.driveDetail(drive);
    if (!detail) return;
    const data: DriveInfoData = {
      drive,
      rows: driveInfoRows(drive, detail),
      speedLabel: speedLabel(drive.speedTier),
      filesystem: detail.filesystem,
      smartStatus: detail.smartStatus,
    };
    this.dialog.open(DriveInfoDialogComponent, { width: DRIVE_INFO_WIDTH, data, ariaLabel: drive.label });
  }

  protected purge(): void {
    void this.store.purgeModelCache();
  }

  protected openCloudPage(): void {
    void this.links.open(this.productUrl);
  }
}
