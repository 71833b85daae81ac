import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';

import { renderMarkdownPreview } from './markdown-preview';

/** Shows a note's markdown as HTML; the page's sanitizer checks the result once more. */
@Component({
  selector: 'pixel-markdown-view',
  template: `<div class="markdown" [innerHTML]="html()"></div>`,
  styles: `
    .markdown :is(h1, h2, h3) {
      margin: 0.6em 0 0.3em;
    }
    .markdown pre {
      background: #0b1020;
      padding: 8px 10px;
      border-radius: 6px;
      overflow-x: auto;
    }
    .markdown blockquote {
      margin: 0.4em 0;
      padding-left: 10px;
      border-left: 3px solid rgba(255, 255, 255, 0.2);
      color: var(--text-muted);
    }
    .markdown a {
      color: var(--color-primary-500);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MarkdownViewComponent {
  readonly markdown = input('');
  /** Lines "1. " as list items (the note dialog's preview). */
  readonly numberedItems = input(false);

  protected readonly html = computed(() => renderMarkdownPreview(this.markdown(), { numberedItems: this.numberedItems() }));
}
