import { DocNode, emptyDocument, fromMarkdown, isEmptyDocument, toMarkdown, toPlainText } from './veldoc';

const text = (t: string, marks?: DocNode['marks']): DocNode => (marks ? { type: 'text', text: t, marks } : { type: 'text', text: t });
const para = (...content: DocNode[]): DocNode => (content.length ? { type: 'paragraph', content } : { type: 'paragraph' });
const doc = (...content: DocNode[]): DocNode => ({ type: 'doc', content });
const item = (t: string): DocNode => ({ type: 'listItem', content: [para(text(t))] });
const task = (t: string, checked: boolean): DocNode => ({ type: 'taskItem', attrs: { checked }, content: [para(text(t))] });

describe('rich-text document → plain text and markdown', () => {
  it.each([
    { name: 'empty document', node: emptyDocument(), plain: '', markdown: '' },
    { name: 'two paragraphs', node: doc(para(text('One')), para(text('Two'))), plain: 'One\nTwo', markdown: 'One\nTwo' },
    {
      name: 'marks in order, each wrapping the result so far',
      node: doc(para(text('Hello '), text('world', [{ type: 'bold' }, { type: 'italic' }]), text(' and '), text('x', [{ type: 'code' }]), text(' '), text('gone', [{ type: 'strike' }]))),
      plain: 'Hello world and x gone',
      markdown: 'Hello ***world*** and `x` ~~gone~~',
    },
    {
      name: 'link with and without an address',
      node: doc(para(text('site', [{ type: 'link', attrs: { href: 'https://a.example' } }]), text(' '), text('none', [{ type: 'link' }]))),
      plain: 'site none',
      markdown: '[site](https://a.example) [none]()',
    },
    { name: 'heading level 2 and one without a level', node: doc({ type: 'heading', attrs: { level: 2 }, content: [text('Plan')] }, { type: 'heading', content: [text('X')] }), plain: 'Plan\nX', markdown: '## Plan\n# X' },
    { name: 'bullet list', node: doc({ type: 'bulletList', content: [item('a'), item('b')] }), plain: 'a\nb', markdown: '- a\n- b' },
    {
      name: 'numbered list with a two-line item',
      node: doc({ type: 'orderedList', content: [item('first'), { type: 'listItem', content: [para(text('second')), para(text('more'))] }] }),
      plain: 'first\nsecond\nmore',
      markdown: '1. first\n2. second\n   more',
    },
    { name: 'task list', node: doc({ type: 'taskList', content: [task('done', true), task('open', false)] }), plain: 'done\nopen', markdown: '- [x] done\n- [ ] open' },
    { name: 'code block', node: doc({ type: 'codeBlock', attrs: { language: 'ts' }, content: [text('let a = 1;\nlet b;')] }), plain: 'let a = 1;\nlet b;', markdown: '```ts\nlet a = 1;\nlet b;\n```' },
    { name: 'code block without language', node: doc({ type: 'codeBlock', content: [text('x')] }), plain: 'x', markdown: '```\nx\n```' },
    { name: 'quote of two paragraphs', node: doc({ type: 'blockquote', content: [para(text('a')), para(text('b'))] }), plain: 'a\nb', markdown: '> a\n> b' },
    { name: 'rule and hard break', node: doc(para(text('a'), { type: 'hardBreak' }, text('b')), { type: 'horizontalRule' }), plain: 'a\nb', markdown: 'a\nb\n---' },
  ])('$name', ({ node, plain, markdown }) => {
    expect(toPlainText(node)).toBe(plain);
    expect(toMarkdown(node)).toBe(markdown);
  });

  it.each([
    { name: 'empty', node: emptyDocument(), empty: true },
    { name: 'blank text', node: doc(para(text('  \n '))), empty: true },
    { name: 'a rule only', node: doc({ type: 'horizontalRule' }), empty: true },
    { name: 'text', node: doc(para(text('x'))), empty: false },
    { name: 'null', node: null, empty: true },
  ])('is empty: $name', ({ node, empty }) => {
    expect(isEmptyDocument(node)).toBe(empty);
  });
});

describe('markdown → rich-text document', () => {
  it.each([
    { name: 'blank input', markdown: ' \n\n ', doc: emptyDocument() },
    { name: 'null', markdown: null, doc: emptyDocument() },
    { name: 'headings 1 and 5', markdown: '# One\n##### Five', doc: doc({ type: 'heading', attrs: { level: 1 }, content: [text('One')] }, { type: 'heading', attrs: { level: 5 }, content: [text('Five')] }) },
    { name: 'seven hashes are a paragraph', markdown: '####### x', doc: doc(para(text('####### x'))) },
    { name: 'fenced code with language', markdown: '```js\nlet a;\n\nb();\n```\nafter', doc: doc({ type: 'codeBlock', attrs: { language: 'js' }, content: [text('let a;\n\nb();')] }, para(text('after'))) },
    { name: 'unclosed fence takes the rest', markdown: '```\nx\ny', doc: doc({ type: 'codeBlock', attrs: { language: null }, content: [text('x\ny')] }) },
    { name: 'task lines before bullets', markdown: '- [x] done\n- [ ] open\n- plain', doc: doc({ type: 'taskList', content: [task('done', true), task('open', false)] }, { type: 'bulletList', content: [item('plain')] }) },
    { name: '"* " and "- " make one list', markdown: '* a\n- b', doc: doc({ type: 'bulletList', content: [item('a'), item('b')] }) },
    { name: 'quote lines are one paragraph', markdown: '> a\n>b\nc', doc: doc({ type: 'blockquote', content: [para(text('a\nb'))] }, para(text('c'))) },
    { name: 'rules', markdown: '---\n___\n***\n-- -', doc: doc({ type: 'horizontalRule' }, { type: 'horizontalRule' }, { type: 'horizontalRule' }, para(text('-- -'))) },
    { name: 'blank lines between paragraphs are skipped', markdown: 'a\n\n\nb', doc: doc(para(text('a')), para(text('b'))) },
  ])('$name', ({ markdown, doc: expected }) => {
    expect(fromMarkdown(markdown)).toEqual(expected);
  });

  it.each(['- [x] ticked', '##### Five', '- a\n- b', '> quoted', '```py\nprint(1)\n```', '---'])('%j reads back and writes back the same', (markdown) => {
    expect(toMarkdown(fromMarkdown(markdown))).toBe(markdown);
  });
});
