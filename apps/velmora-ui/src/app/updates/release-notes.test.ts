import { inertNotesHtml, isSemver, readReleaseNotes } from './release-notes';

describe('readReleaseNotes', () => {
  it.each([
    { name: 'marker and line break first', body: 'MANDATORY_UPDATE\nFaster stems.', notes: 'Faster stems.', mandatory: true },
    { name: 'marker and CR LF first', body: 'MANDATORY_UPDATE\r\nFaster stems.', notes: 'Faster stems.', mandatory: true },
    { name: 'marker alone', body: 'MANDATORY_UPDATE', notes: '', mandatory: true },
    {
      name: 'marker line inside',
      body: 'Faster stems.\nmandatory_update: true\nFewer clicks.',
      notes: 'Faster stems.\nFewer clicks.',
      mandatory: true,
    },
    { name: 'marker line with more blanks', body: 'mandatory_update:    true', notes: '', mandatory: false },
    {
      name: 'marker line in other capitals',
      body: 'Faster stems.\nMandatory_Update: true\n',
      notes: 'Faster stems.',
      mandatory: false,
    },
    {
      name: 'marker word in the middle',
      body: 'See MANDATORY_UPDATE below',
      notes: 'See MANDATORY_UPDATE below',
      mandatory: true,
    },
    { name: 'only the first marker line goes', body: 'mandatory_update: true\nmandatory_update: true', notes: 'mandatory_update: true', mandatory: true },
    { name: 'plain notes', body: '  Faster stems.  \n', notes: 'Faster stems.', mandatory: false },
    { name: 'no notes', body: '', notes: '', mandatory: false },
  ])('$name', ({ body, notes, mandatory }) => {
    expect(readReleaseNotes(body)).toEqual({ notes, mandatory });
  });
});

describe('isSemver', () => {
  it.each([
    { value: '0.5.0', ok: true },
    { value: '1.10.0-beta.1+build.7', ok: true },
    { value: 'v0.5.0', ok: false },
    { value: '0.5', ok: false },
    { value: '0.5.0 ', ok: false },
    { value: '01.5.0', ok: false },
    { value: '0.5.0/../../admin', ok: false },
    { value: '0.5.0?x=1', ok: false },
    { value: 5, ok: false },
    { value: null, ok: false },
  ])('$value', ({ value, ok }) => {
    expect(isSemver(value)).toBe(ok);
  });
});

describe('inertNotesHtml', () => {
  it.each([
    {
      name: 'text, formatting and links stay',
      html: '<h3>New</h3><ul><li><b>Faster</b> <a href="https://velmora.example/x" title="x">stems</a></li></ul>',
      expected: '<h3>New</h3><ul><li><b>Faster</b> <a href="https://velmora.example/x" title="x">stems</a></li></ul>',
    },
    { name: 'an image with a handler goes', html: 'a<img src="x" onerror="alert(1)">b', expected: 'ab' },
    { name: 'a script goes', html: 'a<script>fetch("/steal")</script>b', expected: 'ab' },
    { name: 'handlers and styles on kept elements go', html: '<p onclick="x()" style="background:url(/t)">a</p>', expected: '<p>a</p>' },
    { name: 'frames, media and forms go', html: '<iframe src="/f"></iframe><video src="/v"></video><form><input></form>x', expected: 'x' },
    { name: 'an svg with a loader goes', html: '<svg><image href="/i.png"/></svg>y', expected: 'y' },
  ])('$name', ({ html, expected }) => {
    expect(inertNotesHtml(html)).toBe(expected);
  });
});
