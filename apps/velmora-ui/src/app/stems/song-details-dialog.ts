import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { DriveCommands, DriveView } from '../settings/drive-commands';
import { PixelIcon } from '../shared/icon';
import { Tier } from './tiers';
import { AudioMetadata, SongDetails, confirmedDetails, driveOptionLabel, guessFromPath, metadataTags } from './song-details';

export interface SongDetailsData {
  readonly filePath: string;
  readonly tier: Tier;
}

export const SONG_DETAILS_WIDTH = '480px';

/** Asks the user to confirm artist, song name and drives before a separation. */
@Component({
  selector: 'pixel-tessel-confirm-dialog',
  imports: [PixelIcon],
  templateUrl: './song-details-dialog.html',
  styleUrl: './song-details-dialog.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SongDetailsDialogComponent implements OnInit {
  private readonly data = inject<SongDetailsData>(DIALOG_DATA);
  private readonly ref = inject<DialogRef<SongDetails>>(DialogRef);
  private readonly bridge = inject(Bridge);
  private readonly drivesApi = inject(DriveCommands);
  private readonly router = inject(Router);

  readonly loading = signal(true);
  readonly meta = signal<AudioMetadata | null>(null);
  readonly drives = signal<readonly DriveView[]>([]);
  /** Free bytes per drive id, once the probe has answered. */
  readonly freeBytes = signal<ReadonlyMap<string, number>>(new Map());
  readonly artist = signal('');
  readonly songName = signal('');
  readonly mastersDriveId = signal('');
  readonly stemsDriveId = signal('');

  protected readonly driveFields = [
    { name: 'mastersDrive', label: 'Masters Drive', field: 'mastersDriveId' },
    { name: 'stemsDrive', label: 'Stems Drive', field: 'stemsDriveId' },
  ] as const;
  protected readonly tags = computed(() => metadataTags(this.meta()));
  protected readonly guessed = computed(() => this.meta()?.source === 'filename');
  protected readonly canStart = computed(() => !this.loading() && this.songName().trim() !== '');
  protected readonly driveOptions = computed(() =>
    this.drives().map((d) => ({ id: d.id, label: driveOptionLabel(d.label, this.freeBytes().get(d.id)) })),
  );

  ngOnInit(): void {
    void this.lookUp();
    void this.probeFreeSpace();
  }

  /** The three lookups start together; each outcome is handled by itself. */
  private async lookUp(): Promise<void> {
    const path = this.data.filePath;
    const [meta, drives, purposes] = await Promise.allSettled([
      this.bridge.invoke<AudioMetadata>('extract_audio_metadata', { filePath: path }),
      this.drivesApi.list(),
      this.drivesApi.purposes(),
    ]);
    if (meta.status === 'fulfilled') {
      this.meta.set(meta.value);
      this.artist.set(meta.value.artist);
      this.songName.set(meta.value.title);
    } else {
      console.warn('[SongDetails] Failed to read metadata:', errorText(meta.reason));
      const guess = guessFromPath(path);
      this.artist.set(guess.artist);
      this.songName.set(guess.songName);
    }
    if (drives.status === 'fulfilled') this.drives.set(drives.value.filter((d) => d.enabled));
    if (purposes.status === 'fulfilled') {
      this.mastersDriveId.set(purposes.value.find((p) => p.purpose === 'masters')?.driveId ?? '');
      this.stemsDriveId.set(purposes.value.find((p) => p.purpose === 'stems')?.driveId ?? '');
    }
    this.loading.set(false);
  }

  /** Free space beside each drive; a drive the probe cannot reach shows its label alone. */
  private async probeFreeSpace(): Promise<void> {
    try {
      const probed = await this.drivesApi.probe();
      this.freeBytes.set(new Map(probed.filter((d) => d.available).map((d) => [d.id, d.freeBytes])));
    } catch (e) {
      console.warn('[SongDetails] Drive probe failed:', errorText(e));
    }
  }

  protected typed(field: 'artist' | 'songName', event: Event): void {
    this[field].set((event.target as HTMLInputElement).value);
  }

  protected chosenId(field: 'mastersDriveId' | 'stemsDriveId'): string {
    return this[field]();
  }

  protected chose(field: 'mastersDriveId' | 'stemsDriveId', event: Event): void {
    this[field].set((event.target as HTMLSelectElement).value);
  }

  protected start(): void {
    if (!this.canStart()) return;
    this.ref.close(
      confirmedDetails(this.data.filePath, {
        artist: this.artist(),
        songName: this.songName(),
        mastersDriveId: this.mastersDriveId(),
        stemsDriveId: this.stemsDriveId(),
      }),
    );
  }

  protected cancel(): void {
    this.ref.close();
  }

  protected configure(event: Event): void {
    event.preventDefault();
    this.ref.close();
    void this.router.navigateByUrl('/settings');
  }
}
