import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';

import { CommandPlayerBackend } from '../player/player-backend';
import { VelPlayer } from '../player/vel-player';
import { DevModeService } from '../settings/dev-mode-service';
import { PixelIcon } from '../shared/icon';
import { RunBrowserStore } from './run-browser-store';
import { isOffline, offlineTooltip, runDate, runSettingsLine, runTierLine, runTitle } from './run-rows';

/** "Past Separations": the run index, and an opened run with its player and sub-folders. */
@Component({
  selector: 'vel-run-browser',
  imports: [PixelIcon, VelPlayer],
  template: `
    <section class="runs" aria-label="Past Separations">
      @if (runs.browsingRunPath()) {
        <div class="run-head">
          <h3 (contextmenu)="runs.openTitleMenu($event)">{{ runs.browsingRunLabel() }}</h3>
          <button type="button" class="vel-button" (click)="runs.backToRuns()"><pixel-icon name="arrow_back" size="small" /> Back to Runs</button>
        </div>
          @for (tracks of playerLists(); track tracks) {
            <vel-player
              [tracks]="tracks"
              [backend]="backend"
              (trackContextMenu)="runs.openTrackMenu($event)"
              (trackDragStart)="runs.dragTracks($event)"
            />
          }
        <ul class="folders">
          @for (entry of folders(); track entry.path) {
            <li>
              <button type="button" class="vel-button folder" (click)="runs.openFolder(entry)">
                <pixel-icon name="folder" size="small" /> <span>{{ entry.name }}</span> <pixel-icon name="chevron_right" size="small" />
              </button>
            </li>
          }
        </ul>
      } @else {
        <h3>Past Separations</h3>
        @if (runs.stemsRuns().length === 0) {
          <p class="empty">No separations yet. Process a song above to get started.</p>
        } @else {
          <ul class="run-list">
            @for (run of runs.stemsRuns(); track run.id) {
              <li
                class="run"
                role="button"
                tabindex="0"
                [attr.aria-label]="runTitle(run)"
                [class.offline]="isOffline(run)"
                [attr.title]="isOffline(run) ? offlineTooltip(run) : null"
                (mousedown)="runs.onRunMouseDown(run, $event)"
                (click)="runs.clickRun(run)"
                (keydown.enter)="runs.browseRun(run)"
              >
                <div class="run-text">
                  <span class="run-title">{{ runTitle(run) }}</span>
                  <span class="run-line">
                    {{ runTierLine(run) }}
                    @if (isOffline(run)) {
                      · <span class="offline-badge">Drive offline</span>
                    }
                  </span>
                  @if (devMode.enabled() && runSettingsLine(run.metadata); as settings) {
                    <span class="run-settings">{{ settings }}</span>
                  }
                </div>
                <span class="run-date">{{ runDate(run) }}</span>
              </li>
            }
          </ul>
        }
      }
    </section>
  `,
  styles: `
    .runs {
      padding: 18px;
      border-radius: 12px;
      background: rgba(255, 255, 255, 0.03);
      border: 1px solid rgba(255, 255, 255, 0.08);
    }
    h3 {
      margin: 0 0 12px;
      font-size: 14px;
    }
    .run-head {
      display: flex;
      justify-content: space-between;
      align-items: center;
      margin-bottom: 12px;
    }
    .run-head h3 {
      margin: 0;
    }
    .vel-button {
      display: inline-flex;
      align-items: center;
      gap: 6px;
    }
    ul {
      list-style: none;
      margin: 12px 0 0;
      padding: 0;
    }
    .run {
      display: flex;
      justify-content: space-between;
      gap: 12px;
      padding: 10px 12px;
      border-radius: 8px;
      cursor: pointer;
    }
    .run:hover {
      background: rgba(255, 255, 255, 0.05);
    }
    .run.offline {
      opacity: 0.5;
    }
    .run-text {
      display: flex;
      flex-direction: column;
      gap: 2px;
    }
    .run-line,
    .run-settings,
    .run-date,
    .empty {
      font-size: 12px;
      color: var(--text-muted);
    }
    .run-settings {
      font-family: monospace;
    }
    .offline-badge {
      padding: 0 6px;
      border-radius: 999px;
      background: rgba(239, 68, 68, 0.2);
      color: #fca5a5;
    }
    .folder {
      width: 100%;
      margin-top: 6px;
      border: none;
      justify-content: flex-start;
    }
    .folder span {
      flex: 1;
      text-align: left;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class RunBrowserComponent {
  protected readonly runs = inject(RunBrowserStore);
  protected readonly devMode = inject(DevModeService);
  protected readonly backend = inject(CommandPlayerBackend);

  /** The opened run's track list, as a list so that a new list makes a new player. */
  protected readonly playerLists = computed(() => {
    const tracks = this.runs.browsingPlayerTracks();
    return tracks.length > 0 ? [tracks] : [];
  });
  protected readonly folders = computed(() => this.runs.browsingRunFiles().filter((e) => e.isDir));
  protected readonly runTitle = runTitle;
  protected readonly runTierLine = runTierLine;
  protected readonly runSettingsLine = runSettingsLine;
  protected readonly runDate = runDate;
  protected readonly isOffline = isOffline;
  protected readonly offlineTooltip = offlineTooltip;
}
