/** A mark on a text node: "bold", "italic", "code", "link" (`attrs.href`), "strike". */
export interface DocMark {
  readonly type: string;
  readonly attrs?: Readonly<Record<string, unknown>>;
}

/**
 * One node of a rich-text document ("veldoc"): the editor's own JSON form.
 * The root has the type "doc".
 */
export interface DocNode {
  readonly type: string;
  readonly attrs?: Readonly<Record<string, unknown>>;
  readonly content?: readonly DocNode[];
  readonly text?: string;
  readonly marks?: readonly DocMark[];
}

/** A "doc" holding one empty paragraph. */
export function emptyDocument(): DocNode {
  return { type: 'doc', content: [{ type: 'paragraph' }] };
}

const INLINE = new Set(['text', 'hardBreak']);

/**
 * The plain text of a node, depth first. Block children are set apart by a
 * line break (unless the text so far is empty or already ends with one);
 * the text nodes of one block run on without a break, and a hard break is one.
 */
export function toPlainText(node: DocNode | null | undefined): string {
  if (!node) return '';
  if (node.type === 'hardBreak') return '\n';
  let out = node.text ?? '';
  for (const child of node.content ?? []) {
    const text = toPlainText(child);
    if (text === '') continue;
    if (!INLINE.has(child.type) && out !== '' && !out.endsWith('\n')) out += '\n';
    out += text;
  }
  return out;
}

export function isEmptyDocument(doc: DocNode | null | undefined): boolean {
  return toPlainText(doc).trim() === '';
}

function markText(text: string, marks: readonly DocMark[] | undefined): string {
  let out = text;
  for (const mark of marks ?? []) {
    switch (mark.type) {
      case 'bold':
        out = `**${out}**`;
        break;
      case 'italic':
        out = `*${out}*`;
        break;
      case 'code':
        out = `\`${out}\``;
        break;
      case 'link':
        out = `[${out}](${typeof mark.attrs?.['href'] === 'string' ? mark.attrs['href'] : ''})`;
        break;
      case 'strike':
        out = `~~${out}~~`;
        break;
    }
  }
  return out;
}

function prefixLines(text: string, prefix: string): string {
  return text
    .split('\n')
    .map((line) => prefix + line)
    .join('\n');
}

/** The markdown form of a node. */
export function toMarkdown(node: DocNode | null | undefined): string {
  if (!node) return '';
  const children = (separator: string) => (node.content ?? []).map(toMarkdown).join(separator);
  switch (node.type) {
    case 'text':
      return markText(node.text ?? '', node.marks);
    case 'doc':
    case 'listItem':
    case 'taskList':
      return children('\n');
    case 'paragraph':
      return children('');
    case 'heading': {
      const level = Number(node.attrs?.['level']) || 1;
      return `${'#'.repeat(level)} ${children('')}`;
    }
    case 'bulletList':
      return (node.content ?? []).map((item) => prefixLines(toMarkdown(item), '- ')).join('\n');
    case 'orderedList':
      return (node.content ?? [])
        .map((item, i) =>
          toMarkdown(item)
            .split('\n')
            .map((line, n) => (n === 0 ? `${i + 1}. ${line}` : `   ${line}`))
            .join('\n'),
        )
        .join('\n');
    case 'taskItem':
      return (node.attrs?.['checked'] ? '- [x] ' : '- [ ] ') + children('');
    case 'codeBlock': {
      const language = typeof node.attrs?.['language'] === 'string' ? node.attrs['language'] : '';
      return '```' + language + '\n' + toPlainText(node) + '\n```';
    }
    case 'blockquote':
      return prefixLines(children('\n'), '> ');
    case 'horizontalRule':
      return '---';
    case 'hardBreak':
      return '\n';
    default:
      return children('');
  }
}

function textNode(text: string): DocNode[] {
  return text === '' ? [] : [{ type: 'text', text }];
}

function paragraph(text: string): DocNode {
  const content = textNode(text);
  return content.length > 0 ? { type: 'paragraph', content } : { type: 'paragraph' };
}

const HEADING = /^(#{1,6})\s+(.*)$/;
const TASK = /^-\s+\[( |x)\]\s+(.*)$/;
const BULLET = /^[-*]\s+(.*)$/;
const RULE = /^(?:-{3,}|_{3,}|\*{3,})$/;

/** Reads markdown line by line into a document; an empty or blank text gives the empty document. */
export function fromMarkdown(markdown: string | null | undefined): DocNode {
  const lines = (markdown ?? '').split('\n');
  const blocks: DocNode[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ type: 'heading', attrs: { level: heading[1].length }, content: textNode(heading[2]) });
      i++;
      continue;
    }
    if (line.startsWith('```')) {
      const language = line.slice(3).trim();
      const code: string[] = [];
      i++;
      while (i < lines.length && !lines[i].startsWith('```')) code.push(lines[i++]);
      i++; // the closing fence, when there is one
      blocks.push({ type: 'codeBlock', attrs: { language: language || null }, content: textNode(code.join('\n')) });
      continue;
    }
    if (TASK.test(line)) {
      const items: DocNode[] = [];
      for (let m = TASK.exec(lines[i]); i < lines.length && m; m = TASK.exec(lines[++i] ?? '')) {
        items.push({ type: 'taskItem', attrs: { checked: lines[i].includes('[x]') }, content: [paragraph(m[2])] });
      }
      blocks.push({ type: 'taskList', content: items });
      continue;
    }
    if (BULLET.test(line)) {
      const items: DocNode[] = [];
      for (let m = BULLET.exec(lines[i]); i < lines.length && m && !TASK.test(lines[i]); m = BULLET.exec(lines[++i] ?? '')) {
        items.push({ type: 'listItem', content: [paragraph(m[1])] });
      }
      blocks.push({ type: 'bulletList', content: items });
      continue;
    }
    if (line.startsWith('>')) {
      const quoted: string[] = [];
      while (i < lines.length && lines[i].startsWith('>')) quoted.push(lines[i++].replace(/^>\s*/, ''));
      blocks.push({ type: 'blockquote', content: [paragraph(quoted.join('\n'))] });
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ type: 'horizontalRule' });
      i++;
      continue;
    }
    blocks.push(paragraph(line));
    i++;
  }
  return blocks.length > 0 ? { type: 'doc', content: blocks } : emptyDocument();
}
