export interface PreviewOptions {
  /** Lines beginning with digits, a dot and a space become list items (the note dialog's preview). */
  readonly numberedItems?: boolean;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** HTML text with every markup and quote character escaped. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/** Link targets the preview makes clickable: web and mail addresses only. */
export function isSafeHref(href: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(href);
}

const MARK = '\u0000';

/**
 * A note's markdown as HTML for the preview: headings of levels 1 to 3,
 * fenced and inline code, bold, italic, links, "- " lists, quotes, rules and
 * paragraphs. Everything else is escaped text (quotes too); a link other than
 * http(s) or mailto stays text. The result still goes through the page's
 * HTML sanitizer where it is shown.
 */
export function renderMarkdownPreview(markdown: string, options: PreviewOptions = {}): string {
  const blocks: string[] = [];
  const inline: string[] = [];
  const holdBlock = (html: string) => `${MARK}b${blocks.push(html) - 1}${MARK}`;
  const holdInline = (html: string) => `${MARK}i${inline.push(html) - 1}${MARK}`;

  // Code first, so that nothing inside it is read as markup.
  let text = markdown.replace(/\u0000/g, '');
  text = text.replace(/```[^\n]*\n?([\s\S]*?)```/g, (_, code: string) => holdBlock(`<pre><code>${escapeHtml(code)}</code></pre>`));
  text = text.replace(/`([^`\n]+)`/g, (_, code: string) => holdInline(`<code>${escapeHtml(code)}</code>`));

  const headings: string[] = [];
  text = text.replace(/^(#{1,3}) (.+)$/gm, (_, hashes: string, content: string) => {
    headings.push(`<h${hashes.length}>${escapeHtml(content)}</h${hashes.length}>`);
    return `${MARK}h${headings.length - 1}${MARK}`;
  });

  let html = escapeHtml(text);
  html = html.replace(new RegExp(`${MARK}h(\\d+)${MARK}`, 'g'), (_, n: string) => headings[Number(n)]);

  html = html.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*(.+?)\*/g, '<em>$1</em>');
  html = html.replace(/\[([^\]\n]+)\]\(([^)\s]+)\)/g, (whole, label: string, href: string) =>
    isSafeHref(href.replace(/&amp;/g, '&')) ? `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>` : label,
  );
  html = html.replace(/^- (.+)$/gm, '<li>$1</li>');
  html = html.replace(/(<li>.*<\/li>)(\n<li>.*<\/li>)*/g, (run) => `<ul>${run.replace(/\n/g, '')}</ul>`);
  if (options.numberedItems) html = html.replace(/^\d+\. (.+)$/gm, '<li>$1</li>');
  html = html.replace(/^&gt; (.+)$/gm, '<blockquote>$1</blockquote>');
  html = html.replace(/^---$/gm, '<hr>');

  html = `<p>${html.replace(/\n\n+/g, '</p><p>')}</p>`;
  html = html.replace(/<p>\s*<\/p>/g, '');
  html = html.replace(/<p>\s*((?:<h[1-3]>|<ul>|<blockquote>|<hr>|\u0000b\d+\u0000))/g, '$1');
  html = html.replace(/((?:<\/h[1-3]>|<\/ul>|<\/blockquote>|<hr>|\u0000b\d+\u0000))\s*<\/p>/g, '$1');

  return html.replace(new RegExp(`${MARK}([bi])(\\d+)${MARK}`, 'g'), (_, kind: string, n: string) =>
    kind === 'b' ? blocks[Number(n)] : inline[Number(n)],
  );
}
