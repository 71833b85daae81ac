import { ChangeDetectionStrategy, Component, computed, input, output } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { FilePaginationComponent } from './file-pagination';

/**
 * The frame of a file table: a loading line while the page loads, the empty
 * state when the page has no file, else the table given as content; beneath
 * it the pages, when there is more than one and nothing is loading. It reads
 * the screen's list; the screen loads the page asked for.
 */
@Component({
  selector: 'pixel-file-table',
  imports: [PixelIcon, FilePaginationComponent],
  template: `
    @if (list().loading()) {
      <p class="state"><span class="vel-spinner"></span> {{ loadingText() }}</p>
    } @else if (list().rows().length === 0) {
      <div class="empty">
        <pixel-icon [name]="emptyIcon()" size="xlarge" />
        <h3>{{ emptyTitle() }}</h3>
        <p>{{ emptyText() }}</p>
      </div>
    } @else {
      <ng-content />
    }
    @if (paged()) {
      <pixel-file-pagination [page]="list().page()" [total]="list().total()" (pageChange)="pageChange.emit($event)" />
    }
  `,
  styleUrl: '../shared/screen.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FileTableComponent {
  readonly list = input.required<PagedList<unknown>>();
  readonly loadingText = input.required<string>();
  readonly emptyIcon = input.required<string>();
  readonly emptyTitle = input.required<string>();
  readonly emptyText = input.required<string>();
  /** The page (from 1) the user asked for; the screen loads it. */
  readonly pageChange = output<number>();

  protected readonly paged = computed(() => this.list().total() > PAGE_SIZE && !this.list().loading());
}
