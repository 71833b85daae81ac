import { Dialog } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, OnInit, inject } from '@angular/core';
import { firstValueFrom } from 'rxjs';

import { OvriAiWarmup } from '../downloads/warmup-service';
import { DevModeService } from '../settings/dev-mode-service';
import { CommandPlayerBackend } from '../player/player-backend';
import { VelPlayer } from '../player/vel-player';
import { PixelIcon } from '../shared/icon';
import { PixelPageHeader } from '../shared/page-header';
import { VelSnackBar } from '../shared/snack-bar';
import { formatDuration } from './progress-label';
import { RunBrowserComponent } from './run-browser';
import { RunBrowserStore } from './run-browser-store';
import { SongDetails } from './song-details';
import { SONG_DETAILS_WIDTH, SongDetailsData, SongDetailsDialogComponent } from './song-details-dialog';
import { CHUNK_SIZES, MODEL_SOURCES, OVERLAPS, PRECISIONS, modelSourceHint, stemIcon } from './stem-catalog';
import { StemToolStore } from './stem-tool-store';
import { TIER_CHOICES, Tier, runtimeHint } from './tiers';
import { VelTrackMenu } from './track-menu';

/** The stem tool: choose or drop a song, follow and cancel the separation, play the stems, browse past runs. */
@Component({
  selector: 'pixel-velmora-local-stems-tool',
  imports: [PixelIcon, PixelPageHeader, VelPlayer, VelSnackBar, VelTrackMenu, RunBrowserComponent],
  providers: [StemToolStore, RunBrowserStore],
  templateUrl: './local-stems-tool.html',
  styleUrl: './local-stems-tool.css',
  host: {
    '(document:click)': 'runs.closeMenu()',
    '(document:keydown.escape)': 'runs.closeMenu()',
  },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class LocalStemsToolComponent implements OnInit {
  private readonly dialog = inject(Dialog);

  private readonly warmup = inject(OvriAiWarmup);
  protected readonly store = inject(StemToolStore);
  protected readonly runs = inject(RunBrowserStore);
  protected readonly devMode = inject(DevModeService);
  protected readonly backend = inject(CommandPlayerBackend);

  protected readonly tiers = TIER_CHOICES;
  protected readonly modelSources = MODEL_SOURCES;
  protected readonly precisions = PRECISIONS;
  protected readonly chunkSizes = CHUNK_SIZES;
  protected readonly overlaps = OVERLAPS;
  protected readonly runtimeHint = runtimeHint;
  protected readonly modelSourceHint = modelSourceHint;
  protected readonly stemIcon = stemIcon;
  protected readonly formatDuration = formatDuration;

  ngOnInit(): void {
    void this.store.open();
  }

  protected retryWarmup(): void {
    void this.warmup.retry();
  }

  protected chooseFile(): void {
    void this.store.chooseFile((filePath, tier) => this.askSongDetails(filePath, tier));
  }

  private askSongDetails(filePath: string, tier: Tier): Promise<SongDetails | undefined> {
    const ref = this.dialog.open<SongDetails, SongDetailsData>(SongDetailsDialogComponent, {
      width: SONG_DETAILS_WIDTH,
      data: { filePath, tier },
      disableClose: false,
      ariaLabel: 'Song Details',
    });
    return firstValueFrom(ref.closed);
  }

  protected chooseNumber(target: 'chunkSize' | 'numOverlap', event: Event): void {
    this.store[target].set(Number((event.target as HTMLSelectElement).value));
  }

  /** The drop zone only keeps the web view from handling a drag itself. */
  protected suppress(event: DragEvent): void {
    event.preventDefault();
  }
}
