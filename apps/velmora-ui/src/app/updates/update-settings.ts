import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';

import { UpdateService, UpdateSettingName } from './update-service';

interface UpdateSwitch {
  readonly name: UpdateSettingName;
  readonly label: string;
  readonly description: string;
}

export const UPDATE_SWITCHES: readonly UpdateSwitch[] = [
  { name: 'checkEnabled', label: 'Check for updates', description: 'Automatically check for new versions on launch' },
  {
    name: 'autoDownload',
    label: 'Auto-download updates',
    description: 'Download updates in the background when available',
  },
  {
    name: 'autoInstall',
    label: 'Auto-install updates',
    description: 'Install updates automatically and restart when ready',
  },
];

export const SWITCHES_UNAVAILABLE = 'These choices are unavailable until updates are set up.';

/** The "Updates" section of the settings page. */
@Component({
  selector: 'vel-update-settings',
  template: `
    <section class="updates" aria-labelledby="updates-heading">
      <h2 id="updates-heading">Updates</h2>
      <p class="description">
        Configure how Velmora handles updates. Current version: <strong>v{{ updates.currentVersion() }}</strong>
      </p>
      @if (!available()) {
        <p class="unavailable-note">{{ unavailableNote }}</p>
      }
      @for (item of switches; track item.name) {
        <label class="switch-row" [class.unavailable]="!available()">
          <span class="text">
            <span class="label">{{ item.label }}</span>
            <span class="hint">{{ item.description }}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            [attr.aria-label]="item.label"
            [checked]="available() && updates.settings()[item.name]"
            [disabled]="!available()"
            (change)="toggle(item.name, $event)"
          />
        </label>
      }
      <div class="check">
        <button type="button" (click)="checkNow()">Check Now</button>
        @if (updates.phase() === 'checking') {
          <span class="status">Checking...</span>
        } @else if (updates.phase() === 'idle' && updates.notSetUp(); as reason) {
          <span class="status not-set-up" role="status">{{ reason }}</span>
        } @else if (updates.phase() === 'idle') {
          <span class="status">You're up to date</span>
        }
      </div>
    </section>
  `,
  styles: `
    .updates {
      display: flex;
      flex-direction: column;
      gap: 12px;
    }
    h2 {
      margin: 0;
      font-size: 17px;
    }
    .description {
      margin: 0;
      color: var(--text-muted);
    }
    .description strong {
      color: var(--text-primary);
    }
    .switch-row {
      display: flex;
      align-items: center;
      justify-content: space-between;
      gap: 16px;
      padding: 10px 0;
      border-bottom: 1px solid rgba(255, 255, 255, 0.06);
      cursor: pointer;
    }
    .switch-row.unavailable {
      opacity: 0.5;
      cursor: default;
    }
    .unavailable-note {
      margin: 0;
      color: var(--text-muted);
      font-size: 12px;
    }
    .text {
      display: flex;
      flex-direction: column;
      gap: 2px;
    }
    .hint {
      color: var(--text-muted);
      font-size: 12px;
    }
    input[role='switch'] {
      width: 36px;
      height: 20px;
      accent-color: var(--color-primary-500);
    }
    .check {
      display: flex;
      align-items: center;
      gap: 12px;
    }
    .check button {
      padding: 6px 12px;
      border: 1px solid rgba(255, 255, 255, 0.2);
      border-radius: 6px;
      background: transparent;
      color: var(--text-primary);
      cursor: pointer;
    }
    .status {
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelUpdateSettings {
  protected readonly updates = inject(UpdateService);
  protected readonly switches = UPDATE_SWITCHES;
  protected readonly unavailableNote = SWITCHES_UNAVAILABLE;
  /** Off and greyed while this installation cannot look for updates; the stored choices stay. */
  protected readonly available = computed(() => this.updates.notSetUp() === null);

  protected toggle(name: UpdateSettingName, event: Event): void {
    if (!this.available()) return;
    void this.updates.updateSetting(name, (event.target as HTMLInputElement).checked);
  }

  protected checkNow(): void {
    void this.updates.checkForUpdates();
  }
}
