import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { MasterDetailStore } from './master-detail-store';
import { MasterStemJobs } from './master-stem-jobs';
import { jobStatusIcon, stemNames } from './stem-job';

/** The Stems tab of the master screen: active, completed and past stem jobs, a new separation and the cancel of a job. */
@Component({
  selector: 'velmora-master-stems-tab',
  imports: [PixelIcon, DatePipe],
  templateUrl: './master-stems-tab.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MasterStemsTabComponent {
  protected readonly store = inject(MasterDetailStore);
  protected readonly stems = inject(MasterStemJobs);

  protected readonly jobIcon = jobStatusIcon;
  protected readonly names = stemNames;
}
