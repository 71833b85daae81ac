import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject, input, signal } from '@angular/core';
import { NavigationEnd, Router, RouterLink } from '@angular/router';
import { filter } from 'rxjs';

import { PixelIcon } from '../shared/icon';
import { buildBreadcrumbs } from './breadcrumbs';
import { NavItem } from './navigation';

/** The trail above the screen, rebuilt after each navigation. */
@Component({
  selector: 'pixel-breadcrumb',
  imports: [PixelIcon, RouterLink],
  template: `
    <nav class="breadcrumb" aria-label="Breadcrumb">
      @for (crumb of crumbs(); track $index; let last = $last) {
        @if (last || crumb.route === null) {
          <span class="crumb" [class.current]="last" [attr.aria-current]="last ? 'page' : null">
            @if (crumb.icon) {
              <pixel-icon [name]="crumb.icon" size="small" />
            }
            {{ crumb.label }}
          </span>
        } @else {
          <a class="crumb" [routerLink]="crumb.route">
            @if (crumb.icon) {
              <pixel-icon [name]="crumb.icon" size="small" />
            }
            {{ crumb.label }}
          </a>
        }
        @if (!last) {
          <span class="separator" aria-hidden="true">/</span>
        }
      }
    </nav>
  `,
  styles: `
    .breadcrumb {
      display: flex;
      align-items: center;
      flex-wrap: wrap;
      gap: 6px;
      padding: 10px 24px 0;
      font-size: 12px;
      color: var(--text-muted);
    }
    .crumb {
      display: inline-flex;
      align-items: center;
      gap: 4px;
      color: inherit;
      text-decoration: none;
    }
    a.crumb:hover {
      color: var(--text-primary);
    }
    .current {
      color: var(--text-primary);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelBreadcrumb {
  private readonly router = inject(Router);
  private readonly url = signal(this.router.url);

  /** The navigation whose top-level entries name their crumbs. */
  readonly navItems = input<readonly NavItem[]>([]);

  protected readonly crumbs = computed(() => buildBreadcrumbs(this.url(), this.navItems()));

  constructor() {
    const sub = this.router.events
      .pipe(filter((e) => e instanceof NavigationEnd))
      .subscribe((e) => this.url.set(e.urlAfterRedirects));
    inject(DestroyRef).onDestroy(() => sub.unsubscribe());
  }
}
