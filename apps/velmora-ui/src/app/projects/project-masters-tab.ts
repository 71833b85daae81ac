import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { Router } from '@angular/router';

import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { Master } from '../masters/master';
import { PixelIcon } from '../shared/icon';
import { ProjectDetailStore } from './project-detail-store';
import { ProjectMasterLinks } from './project-master-links';

/** The Masters tab of the project screen: the linked masters and the search that links more. */
@Component({
  selector: 'velmora-project-masters-tab',
  imports: [PixelIcon, CoverArtThumbnailComponent],
  templateUrl: './project-masters-tab.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectMastersTabComponent {
  private readonly store = inject(ProjectDetailStore);
  private readonly router = inject(Router);
  protected readonly links = inject(ProjectMasterLinks);

  protected readonly canUpdate = this.store.canUpdate;
  protected readonly masters = this.store.masters;
  protected readonly artistAlbum = (m: Master) => [m.musicMetadata?.artist, m.musicMetadata?.album].filter((x) => !!x).join(' · ');

  protected openMaster(id: string): void {
    void this.router.navigate(['/masters', id]);
  }
}
