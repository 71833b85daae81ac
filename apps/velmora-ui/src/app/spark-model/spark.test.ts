import { SparkContent, formatClock, formatDuration, sparkPreview, sparkText, sparkType, voiceNoteName } from './spark';

const rec = (duration: number): SparkContent => ({ type: 'recording', recordingId: 'f', duration, mimeType: 'audio/webm', fileSize: 1 });

describe('spark content', () => {
  it.each<[string, SparkContent | null, string, string, string, string]>([
    ['recording', rec(75), 'mic', 'Voice', 'Voice Note', 'Voice note (1:15)'],
    ['markdown exactly 100', { type: 'markdown', text: 'x'.repeat(100) }, 'edit_note', 'Text', 'Text Note', 'x'.repeat(100)],
    ['markdown 101', { type: 'markdown', text: 'y'.repeat(101) }, 'edit_note', 'Text', 'Text Note', 'y'.repeat(100) + '...'],
    ['veldoc: text first', { type: 'veldoc', json: { type: 'doc' }, text: 'plain', markdown: '**md**' }, 'article', 'Rich Text', 'Rich Text', 'plain'],
    ['mixed: markdown first', { type: 'mixed', json: { type: 'doc' }, text: 'plain', markdown: '**md**', recordingId: 'f', duration: 1, mimeType: 'a', fileSize: 1 }, 'library_music', 'Mixed', 'Mixed Note', '**md**'],
    ['null', null, 'note', 'Note', 'Note', ''],
    ['no type', {} as SparkContent, 'note', 'Note', 'Note', ''],
  ])('%s', (_, content, icon, list, detail, preview) => {
    expect(sparkType(content)).toEqual({ icon, listLabel: list, detailLabel: detail });
    expect(sparkPreview(content)).toBe(preview);
  });

  it.each<[SparkContent | null, string]>([
    [{ type: 'markdown', text: 'm' }, 'm'],
    [{ type: 'veldoc', json: { type: 'doc' }, text: 't', markdown: '' }, 't'],
    [rec(1), ''],
    [null, ''],
  ])('shown text of %j', (content, text) => {
    expect(sparkText(content)).toBe(text);
  });

  it.each([
    [0, '0:00', '00:00'],
    [9.7, '0:09', '00:09'],
    [61, '1:01', '01:01'],
    [3600, '60:00', '60:00'],
  ])('%f seconds', (s, short, clock) => {
    expect([formatDuration(s), formatClock(s)]).toEqual([short, clock]);
  });

  it.each([
    ['audio/webm;codecs=opus', 'webm'],
    ['audio/mp4', 'm4a'],
    ['audio/ogg;codecs=opus', 'ogg'],
    ['audio/wav', 'ogg'],
  ])('a %s note is named *.%s', (mime, ext) => {
    expect(voiceNoteName(mime, new Date('2026-03-05T10:07:08.123Z'))).toBe(`voice-note-2026-03-05T10-07-08-123Z.${ext}`);
  });
});
