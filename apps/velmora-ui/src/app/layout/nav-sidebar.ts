import { ChangeDetectionStrategy, Component, DestroyRef, inject, input, linkedSignal, signal } from '@angular/core';
import { NavigationEnd, Router, RouterLink, RouterLinkActive } from '@angular/router';
import { filter } from 'rxjs';

import { PixelIcon } from '../shared/icon';
import { NavItem } from './navigation';

/** The primary navigation; parents open their children and follow the active route. */
@Component({
  selector: 'pixel-nav-sidebar',
  imports: [PixelIcon, RouterLink, RouterLinkActive],
  template: `
    <nav class="nav" [class.collapsed]="collapsed()" aria-label="Primary">
      <ul>
        @for (item of items(); track item.route) {
          <li>
            @if (item.children?.length) {
              <button
                type="button"
                class="entry parent"
                [class.active]="isActive(item)"
                [attr.aria-expanded]="isOpen(item)"
                [title]="item.label"
                (click)="clickParent(item)"
              >
                <pixel-icon [name]="item.icon" size="small" />
                @if (!collapsed()) {
                  <span class="label">{{ item.label }}</span>
                  <pixel-icon class="chevron" [name]="isOpen(item) ? 'expand_less' : 'expand_more'" size="small" />
                }
              </button>
              @if (isOpen(item) && !collapsed()) {
                <ul class="children">
                  @for (child of item.children; track child.label) {
                    <li>
                      <a
                        class="entry child"
                        [routerLink]="child.route"
                        routerLinkActive="active"
                        [routerLinkActiveOptions]="{ exact: true }"
                      >
                        <pixel-icon [name]="child.icon" size="small" />
                        <span class="label">{{ child.label }}</span>
                      </a>
                    </li>
                  }
                </ul>
              }
            } @else {
              <a class="entry" [routerLink]="item.route" routerLinkActive="active" [title]="item.label">
                <pixel-icon [name]="item.icon" size="small" />
                @if (!collapsed()) {
                  <span class="label">{{ item.label }}</span>
                }
              </a>
            }
          </li>
        }
      </ul>
    </nav>
  `,
  styles: `
    ul {
      list-style: none;
      margin: 0;
      padding: 0;
    }
    .entry {
      display: flex;
      align-items: center;
      gap: 10px;
      width: 100%;
      padding: 8px 10px;
      border: none;
      border-radius: 8px;
      background: none;
      color: inherit;
      font: inherit;
      text-decoration: none;
      cursor: pointer;
    }
    .collapsed .entry {
      justify-content: center;
    }
    .entry:hover {
      background: rgba(255, 255, 255, 0.06);
    }
    .entry.active {
      background: rgba(0, 210, 211, 0.12);
      color: var(--color-primary-500);
    }
    .label {
      flex: 1;
      text-align: left;
    }
    .children {
      padding-left: 18px;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelNavSidebar {
  private readonly router = inject(Router);

  readonly items = input<readonly NavItem[]>([]);
  readonly collapsed = input(false);

  private readonly url = signal(this.router.url);
  /** The open parents: the user's choice, plus every parent made active by a navigation. */
  private readonly opened = linkedSignal<{ items: readonly NavItem[]; url: string }, ReadonlySet<string>>({
    source: () => ({ items: this.items(), url: this.url() }),
    computation: ({ items }, previous) => {
      const active = items.filter((item) => item.children?.length && this.isActive(item)).map((item) => item.route);
      return new Set([...(previous?.value ?? []), ...active]);
    },
  });

  constructor() {
    const sub = this.router.events
      .pipe(filter((e) => e instanceof NavigationEnd))
      .subscribe((e) => this.url.set(e.urlAfterRedirects));
    inject(DestroyRef).onDestroy(() => sub.unsubscribe());
  }

  protected isOpen(item: NavItem): boolean {
    return this.opened().has(item.route);
  }

  protected isActive(item: NavItem): boolean {
    return [item, ...(item.children ?? [])].some((i) => this.routeActive(i.route));
  }

  /** Opens or closes a parent; opening it also goes to its route. Collapsed, it only goes. */
  protected clickParent(item: NavItem): void {
    const target = item.route || item.children?.[0]?.route;
    if (this.collapsed()) {
      if (target) void this.router.navigateByUrl(target);
      return;
    }
    const opening = !this.isOpen(item);
    this.opened.update((set) => {
      const next = new Set(set);
      if (opening) next.add(item.route);
      else next.delete(item.route);
      return next;
    });
    if (opening && target) void this.router.navigateByUrl(target);
  }

  private routeActive(route: string): boolean {
    const path = this.url().split(/[?#]/)[0];
    return path === route || path.startsWith(route + '/');
  }
}
