import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { MASTER_ARTIFACT_TYPES, isAudioArtifact, masterArtifactIcon } from './master';
import { MasterArtifacts, UPLOAD_ACCEPT } from './master-artifacts';
import { MasterDetailStore } from './master-detail-store';
import { MasterPlayback } from './master-playback';

/** The Artifacts tab of the master screen: the attached files with playback, upload, link and removal. */
@Component({
  selector: 'velmora-master-artifacts-tab',
  imports: [PixelIcon, DatePipe],
  templateUrl: './master-artifacts-tab.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MasterArtifactsTabComponent {
  protected readonly store = inject(MasterDetailStore);
  protected readonly edits = inject(MasterArtifacts);
  protected readonly playback = inject(MasterPlayback);

  protected readonly artifactTypes = MASTER_ARTIFACT_TYPES;
  protected readonly accept = UPLOAD_ACCEPT;
  protected readonly artifactIcon = masterArtifactIcon;
  protected readonly isAudio = isAudioArtifact;
}
