import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { Router } from '@angular/router';

import { PixelIcon } from '../shared/icon';
import { PixelPageHeader } from '../shared/page-header';
import { TOOL_CARDS, ToolCard } from './tool-card';

@Component({
  selector: 'pixel-velmora-tools-list',
  imports: [PixelIcon, PixelPageHeader],
  template: `
    <pixel-page-header title="Tools" subtitle="Audio processing and creative tools" />
    <div class="grid">
      @for (tool of tools; track tool.id) {
        <article class="card" tabindex="0" (click)="openTool(tool)" (keydown.enter)="openTool(tool)">
          <div class="card-top">
            <pixel-icon [name]="tool.icon" size="large" />
            @if (tool.badge) {
              <span class="badge">{{ tool.badge }}</span>
            }
          </div>
          <h2>{{ tool.title }}</h2>
          <p>{{ tool.description }}</p>
          <button type="button" (click)="openTool(tool); $event.stopPropagation()"> Open <pixel-icon name="arrow_forward" size="small" /></button>
        </article>
      }
    </div>
  `,
  styles: `
    :host {
      display: block;
      padding: 24px;
    }
    .grid {
      display: grid;
      grid-template-columns: repeat(auto-fill, minmax(320px, 1fr));
      gap: 16px;
    }
    .card {
      padding: 18px;
      border-radius: 12px;
      background: rgba(255, 255, 255, 0.04);
      border: 1px solid rgba(255, 255, 255, 0.08);
      cursor: pointer;
    }
    .card-top {
      display: flex;
      justify-content: space-between;
      color: #00d2d3;
    }
    .badge {
      font-size: 11px;
      padding: 2px 8px;
      border-radius: 999px;
      background: rgba(0, 210, 211, 0.15);
    }
    h2 {
      margin: 12px 0 6px;
      font-size: 18px;
    }
    p {
      margin: 0 0 14px;
      color: var(--text-muted);
      line-height: 1.5;
    }
    button {
      display: inline-flex;
      align-items: center;
      gap: 6px;
      padding: 6px 12px;
      border-radius: 8px;
      border: 1px solid rgba(0, 210, 211, 0.4);
      background: none;
      color: #00d2d3;
      font: inherit;
      cursor: pointer;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ToolsListComponent {
  private readonly router = inject(Router);

  protected readonly tools = TOOL_CARDS;

  protected openTool(tool: ToolCard): void {
    void this.router.navigateByUrl(tool.route);
  }
}
