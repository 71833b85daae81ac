import { Component, input } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { MarkdownViewComponent } from './markdown-view';
import { escapeHtml, isSafeHref, renderMarkdownPreview } from './markdown-preview';

describe('markdown preview', () => {
  it.each([
    { name: 'heading and paragraph', md: '# Title\n\nSome **bold** and *it*', detail: '<h1>Title</h1><p>Some <strong>bold</strong> and <em>it</em></p>' },
    { name: 'heading of level 4 stays text', md: '#### four', detail: '<p>#### four</p>' },
    { name: 'list items in one list', md: '- a\n- b', detail: '<ul><li>a</li><li>b</li></ul>' },
    { name: 'numbered lines', md: '1. one\n2. two', detail: '<p>1. one\n2. two</p>', dialog: '<p><li>one</li>\n<li>two</li></p>' },
    { name: 'quote and rule', md: '> said\n\n---', detail: '<blockquote>said</blockquote><hr>' },
    { name: 'fenced code keeps markup as text', md: '```html\n<b>*x*</b>\n```', detail: '<pre><code>&lt;b&gt;*x*&lt;/b&gt;\n</code></pre>' },
    { name: 'inline code', md: 'run `a*b*c` now', detail: '<p>run <code>a*b*c</code> now</p>' },
    { name: 'web link', md: '[site](https://a.example/?q=1&r=2)', detail: '<p><a href="https://a.example/?q=1&amp;r=2" target="_blank" rel="noopener noreferrer">site</a></p>' },
    { name: 'mail link', md: '[me](mailto:a@b.example)', detail: '<p><a href="mailto:a@b.example" target="_blank" rel="noopener noreferrer">me</a></p>' },
  ])('$name', ({ md, detail, dialog }) => {
    expect(renderMarkdownPreview(md)).toBe(detail);
    expect(renderMarkdownPreview(md, { numberedItems: true })).toBe(dialog ?? detail);
  });

  const HOSTILE = [
    '<script>window.__pwned = 1</script>',
    '<img src=x onerror="window.__pwned=1">',
    '[click](javascript:window.__pwned=1)',
    '[click](JaVaScRiPt:alert(1))',
    '[x](data:text/html,<script>1</script>)',
    '[x](https://a.example" onmouseover="window.__pwned=1)',
    "[x](https://a.example' onmouseover='window.__pwned=1)",
    '# <svg onload=alert(1)>',
    '`<img src=x onerror=alert(1)>`',
    '```\n</code></pre><script>1</script>\n```',
    '> <iframe src="javascript:alert(1)"></iframe>',
    '**<a href="javascript:alert(1)">x</a>**',
  ];

  /** Fails on any element that runs or loads something, any handler attribute and any unsafe link. */
  function expectInert(root: Element): void {
    expect(root.querySelectorAll('script, iframe, svg, img, object, embed, style, form').length).toBe(0);
    for (const el of Array.from(root.querySelectorAll('*'))) {
      for (const attr of Array.from(el.attributes)) {
        expect(attr.name.startsWith('on')).toBe(false);
        if (attr.name === 'href') expect(isSafeHref(attr.value)).toBe(true);
        if (attr.name === 'src') expect(attr.value).toBe('');
      }
    }
  }

  it.each(HOSTILE)('hostile %j renders no script, handler or javascript: link', async (md) => {
    for (const html of [renderMarkdownPreview(md), renderMarkdownPreview(md, { numberedItems: true })]) {
      const box = document.createElement('div');
      box.innerHTML = html;
      expectInert(box);
    }

    @Component({ imports: [MarkdownViewComponent], template: `<pixel-markdown-view [markdown]="md()" />` })
    class Host {
      readonly md = input('');
    }
    const fixture = TestBed.createComponent(Host);
    fixture.componentRef.setInput('md', md);
    fixture.detectChanges();
    await fixture.whenStable();
    expectInert(fixture.nativeElement as HTMLElement);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('escapes quotes and markup', () => {
    expect(escapeHtml(`<a href="x" title='y'>&</a>`)).toBe('&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  });
});
