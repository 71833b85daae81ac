import { ChangeDetectionStrategy, Component } from '@angular/core';

/** The model download list of the lower right corner; empty until downloads are followed. */
@Component({
  selector: 'vel-download-drawer',
  template: ``,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelDownloadDrawer {}
