import { ChangeDetectionStrategy, Component, computed, input, output } from '@angular/core';

import { PAGE_SIZE, pageCount } from '../shared/latest-request';

/** " Showing 21 to 21 of 21 files " with « and » around " Page 2 / 2 ". */
@Component({
  selector: 'pixel-file-pagination',
  template: `
    <nav class="pagination" aria-label="Pages">
      <span class="range"> Showing {{ first() }} to {{ last() }} of {{ total() }} files </span>
      <span class="pages">
        <button type="button" [disabled]="page() <= 1" (click)="pageChange.emit(page() - 1)"> « </button>
        <span> Page {{ page() }} / {{ pages() }} </span>
        <button type="button" [disabled]="page() >= pages()" (click)="pageChange.emit(page() + 1)"> » </button>
      </span>
    </nav>
  `,
  styles: `
    .pagination {
      display: flex;
      justify-content: space-between;
      align-items: center;
      padding: 10px 4px;
      color: var(--text-muted);
    }
    .pages {
      display: flex;
      gap: 8px;
      align-items: center;
    }
    button {
      font: inherit;
      color: inherit;
      background: rgba(255, 255, 255, 0.06);
      border: 1px solid rgba(255, 255, 255, 0.12);
      border-radius: 6px;
      padding: 2px 10px;
      cursor: pointer;
    }
    button:disabled {
      opacity: 0.4;
      cursor: default;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FilePaginationComponent {
  readonly page = input.required<number>();
  readonly total = input.required<number>();
  readonly pageChange = output<number>();

  protected readonly pages = computed(() => pageCount(this.total()));
  protected readonly first = computed(() => (this.page() - 1) * PAGE_SIZE + 1);
  protected readonly last = computed(() => Math.min(this.page() * PAGE_SIZE, this.total()));
}
