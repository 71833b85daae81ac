import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';

import { APP_ENVIRONMENT } from '../app-environment';
import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { inertNotesHtml } from './release-notes';
import { UpdateInfo, UpdateService } from './update-service';

export const UPDATE_DIALOG_WIDTH = '560px';
export const UPDATE_DIALOG_PANEL = 'vel-update-dialog';
export const NO_NOTES_TEXT = 'Release notes will be available on the website.';
export const MANDATORY_TEXT =
  "This update is required. The current version is no longer compatible with Velmora's servers. Some features may not work until you update.";
export const OFFLINE_WARNING_TEXT =
  'All online features will be disabled until you update. You can still use local tools like Tessel.';

/**
 * The release found: versions, notes (HTML from an unsigned manifest: read
 * without anything that loads, then through Angular's sanitizer; links open
 * outside the application), the changelog link, and the choice to install or
 * to wait. Skipping a mandatory release locks the service API.
 */
@Component({
  selector: 'vel-update-dialog',
  template: `
    <section class="vel-dialog-panel dialog" role="document">
      <header>
        <h2>Update Available</h2>
        <button type="button" class="close" aria-label="Close" (click)="close()">×</button>
      </header>
      <div class="versions">
        <div class="version">
          <span class="label">Current</span>
          <span class="value">v{{ data.currentVersion }}</span>
        </div>
        <span class="arrow" aria-hidden="true">→</span>
        <div class="version new">
          <span class="label">New</span>
          <span class="value">v{{ data.version }}</span>
        </div>
      </div>
      <h3>What's New</h3>
      @if (notesHtml()) {
        <div class="notes" [innerHTML]="notesHtml()" (click)="openNotesLink($event)"></div>
      } @else {
        <p class="notes empty">{{ noNotesText }}</p>
      }
      <a class="changelog" [attr.href]="changelogUrl()" (click)="openChangelog($event)"
        >View full changelog on {{ siteAddress() }} →</a
      >
      @if (data.mandatoryUpdate) {
        <p class="mandatory" role="alert"><span aria-hidden="true">⚠️</span> {{ mandatoryText }}</p>
      }
      <footer>
        @if (data.mandatoryUpdate) {
          @if (skipPressed()) {
            <p class="offline-warning">{{ offlineWarningText }}</p>
            <button type="button" class="secondary" (click)="close()">I understand, go offline</button>
          } @else {
            <button type="button" class="secondary" (click)="skip()">Skip anyway</button>
          }
        } @else {
          <button type="button" class="secondary" (click)="close()">Later</button>
        }
        <button type="button" class="primary" (click)="install()">Install &amp; Restart</button>
      </footer>
    </section>
  `,
  styles: `
    .dialog {
      max-height: 80vh;
      overflow: auto;
    }
    header {
      display: flex;
      align-items: center;
      justify-content: space-between;
    }
    h2 {
      margin: 0;
      font-size: 18px;
    }
    h3 {
      margin: 18px 0 8px;
      font-size: 14px;
    }
    .close {
      border: 0;
      background: transparent;
      color: var(--text-muted);
      font-size: 20px;
      cursor: pointer;
    }
    .versions {
      display: flex;
      align-items: center;
      gap: 12px;
      margin-top: 16px;
    }
    .version {
      display: flex;
      flex-direction: column;
      padding: 8px 12px;
      border-radius: 8px;
      background: rgba(255, 255, 255, 0.05);
    }
    .version.new {
      background: rgba(0, 210, 211, 0.12);
    }
    .label {
      color: var(--text-muted);
      font-size: 12px;
    }
    .value {
      font-weight: 600;
    }
    .notes {
      max-height: 240px;
      overflow: auto;
      line-height: 1.5;
    }
    .notes.empty {
      color: var(--text-muted);
    }
    .changelog {
      display: inline-block;
      margin-top: 10px;
      color: var(--color-primary-500);
    }
    .mandatory {
      margin-top: 16px;
      padding: 10px 12px;
      border-radius: 8px;
      background: rgba(245, 158, 11, 0.12);
      color: #fbbf24;
    }
    footer {
      display: flex;
      flex-wrap: wrap;
      align-items: center;
      justify-content: flex-end;
      gap: 10px;
      margin-top: 20px;
    }
    .offline-warning {
      flex-basis: 100%;
      margin: 0;
      color: #fbbf24;
    }
    button.primary,
    button.secondary {
      padding: 8px 14px;
      border-radius: 6px;
      cursor: pointer;
      font-weight: 600;
    }
    button.primary {
      border: 0;
      background: var(--color-primary-600);
      color: #041014;
    }
    button.secondary {
      border: 1px solid rgba(255, 255, 255, 0.2);
      background: transparent;
      color: var(--text-primary);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelUpdateDialog {
  protected readonly data = inject<UpdateInfo>(DIALOG_DATA);
  private readonly ref = inject(DialogRef<void>);
  private readonly updates = inject(UpdateService);
  private readonly bridge = inject(Bridge);
  private readonly env = inject(APP_ENVIRONMENT);

  protected readonly noNotesText = NO_NOTES_TEXT;
  protected readonly mandatoryText = MANDATORY_TEXT;
  protected readonly offlineWarningText = OFFLINE_WARNING_TEXT;
  protected readonly skipPressed = signal(false);
  protected readonly notesHtml = computed(() => (this.data.notes ? inertNotesHtml(this.data.notes) : ''));
  protected readonly changelogUrl = computed(
    () => `${this.env.productUrl}/changelog/v${encodeURIComponent(this.data.version)}`,
  );
  protected readonly siteAddress = computed(() => new URL(this.env.productUrl).host);

  private closing = false;

  constructor() {
    // The backdrop and Escape close the dialog the same way as its buttons.
    this.ref.disableClose = true;
    this.ref.backdropClick.pipe(takeUntilDestroyed()).subscribe(() => void this.close());
    this.ref.keydownEvents.pipe(takeUntilDestroyed()).subscribe((e) => {
      if (e.key === 'Escape') void this.close();
    });
  }

  protected skip(): void {
    this.skipPressed.set(true);
  }

  /** Closes; a mandatory release that the user chose to skip locks the service API first. */
  protected async close(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    if (this.data.mandatoryUpdate && this.skipPressed()) await this.updates.lockApi(this.data.version);
    this.ref.close();
  }

  protected install(): void {
    this.ref.close();
    void this.updates.installAndRelaunch();
  }

  protected openChangelog(event: Event): void {
    event.preventDefault();
    this.openOutside(this.changelogUrl());
  }

  /** A link in the notes opens in the system's browser, never in the window. */
  protected openNotesLink(event: MouseEvent): void {
    const link = (event.target as Element | null)?.closest?.('a');
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    if (href && /^https?:\/\//i.test(href)) this.openOutside(href);
  }

  private openOutside(url: string): void {
    this.bridge.invoke('plugin:opener|open_url', { url }).catch((e) => {
      console.warn('[UpdateDialog] Could not open link:', errorText(e));
    });
  }
}
