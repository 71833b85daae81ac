import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { DriveStatus } from './drive-commands';
import { InfoRow, hasSpeedTier } from './drive-format';

export interface DriveInfoData {
  readonly drive: DriveStatus;
  readonly rows: readonly InfoRow[];
  readonly speedLabel: string;
  readonly filesystem: string | null;
  readonly smartStatus: string | null;
}

export const DRIVE_INFO_WIDTH = '520px';

const MONOSPACE_ROWS = new Set(['UUID', 'Device', 'Partition Type', 'APFS Container']);

/** The volume facts of one drive. */
@Component({
  selector: 'velmora-drive-info-dialog',
  template: `
    <section class="vel-dialog-panel" role="document">
      <h2>{{ data.drive.label }}</h2>
      <div class="badges">
        @if (hasTier) {
          <span class="badge">{{ data.speedLabel }}</span>
        }
        @if (data.drive.location === 'external') {
          <span class="badge">External</span>
        } @else if (data.drive.location === 'internal') {
          <span class="badge">Internal</span>
        }
        @if (data.filesystem && data.filesystem !== 'unknown') {
          <span class="badge">{{ data.filesystem }}</span>
        }
        @if (data.smartStatus) {
          <span class="badge" [class.good]="data.smartStatus === 'Verified'" [class.warn]="data.smartStatus !== 'Verified'"
            > SMART: {{ data.smartStatus }}</span
          >
        }
      </div>
      <dl>
        @for (row of data.rows; track row.label) {
          <dt>{{ row.label }}</dt>
          <dd [class.mono]="monospace.has(row.label)">{{ row.value }}</dd>
        }
      </dl>
      <div class="actions">
        <button type="button" (click)="close()">Close</button>
      </div>
    </section>
  `,
  styles: `
    h2 {
      margin: 0 0 8px;
      font-size: 18px;
    }
    .badges {
      display: flex;
      flex-wrap: wrap;
      gap: 6px;
      margin-bottom: 14px;
    }
    .badge {
      font-size: 11px;
      padding: 2px 8px;
      border-radius: 999px;
      background: rgba(255, 255, 255, 0.08);
      white-space: pre;
    }
    .badge.good {
      background: rgba(34, 197, 94, 0.18);
    }
    .badge.warn {
      background: rgba(245, 158, 11, 0.2);
    }
    dl {
      display: grid;
      grid-template-columns: 130px 1fr;
      gap: 8px 12px;
      margin: 0;
    }
    dt {
      color: var(--text-muted);
    }
    dd {
      margin: 0;
      overflow-wrap: anywhere;
    }
    .mono {
      font-family: ui-monospace, 'DejaVu Sans Mono', monospace;
      font-size: 12px;
    }
    .actions {
      display: flex;
      justify-content: flex-end;
      margin-top: 18px;
    }
    button {
      padding: 6px 16px;
      border-radius: 8px;
      border: 1px solid rgba(255, 255, 255, 0.2);
      background: none;
      color: inherit;
      font: inherit;
      cursor: pointer;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class DriveInfoDialogComponent {
  private readonly ref = inject(DialogRef);

  protected readonly data = inject<DriveInfoData>(DIALOG_DATA);
  protected readonly hasTier = hasSpeedTier(this.data.drive.speedTier);
  protected readonly monospace = MONOSPACE_ROWS;

  protected close(): void {
    this.ref.close();
  }
}
