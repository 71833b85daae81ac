import { Location } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject, input } from '@angular/core';
import { Router } from '@angular/router';

import { PixelIcon } from './icon';

/** Title block of a screen with optional breadcrumbs, back button and actions. */
@Component({
  selector: 'pixel-page-header',
  imports: [PixelIcon],
  template: `
    <header class="page-header">
      <div class="main">
        @if (breadcrumbs().length > 0) {
          <nav class="breadcrumbs" aria-label="Breadcrumbs">
            @for (crumb of breadcrumbs(); track $index; let last = $last) {
              <span [class.active]="last">{{ crumb }}</span>
              @if (!last) {
                <span class="separator">/</span>
              }
            }
          </nav>
        }
        <div class="title-row">
          @if (showBackButton()) {
            <button type="button" class="back" aria-label="Go back" title="Go back" (click)="goBack()">
              <pixel-icon name="arrow_back" size="small" />
            </button>
          }
          <h1>{{ title() }}</h1>
        </div>
        @if (subtitle()) {
          <p class="subtitle">{{ subtitle() }}</p>
        }
        @if (description()) {
          <p class="description">{{ description() }}</p>
        }
      </div>
      <div class="actions"><ng-content /></div>
    </header>
  `,
  styles: `
    .page-header {
      display: flex;
      justify-content: space-between;
      align-items: flex-start;
      gap: 16px;
      margin-bottom: 24px;
    }
    .breadcrumbs {
      display: flex;
      gap: 6px;
      font-size: 12px;
      color: var(--text-muted);
    }
    .breadcrumbs .active {
      color: var(--text-primary);
    }
    .title-row {
      display: flex;
      align-items: center;
      gap: 8px;
    }
    h1 {
      margin: 4px 0;
      font-size: 24px;
    }
    .subtitle,
    .description {
      margin: 0;
      color: var(--text-muted);
    }
    .back {
      background: none;
      border: none;
      color: inherit;
      cursor: pointer;
    }
    .actions {
      display: flex;
      gap: 8px;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelPageHeader {
  private readonly router = inject(Router);
  private readonly location = inject(Location);

  readonly title = input('');
  readonly subtitle = input<string | null>(null);
  readonly description = input<string | null>(null);
  readonly breadcrumbs = input<readonly string[]>([]);
  readonly showBackButton = input(false);
  readonly backRoute = input<string | null>(null);

  protected goBack(): void {
    const route = this.backRoute();
    if (route) void this.router.navigateByUrl(route);
    else this.location.back();
  }
}
