import { SparkContent } from '../spark-model/spark';
import { buildSparkContent, buildSparkMetadata, existingRecording, initialDocument } from './spark-note';
import { initialNoteText } from './text-spark-dialog';
import { DocNode, emptyDocument, fromMarkdown } from '../spark-model/veldoc';

const TEXT_DOC: DocNode = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'Hi', marks: [{ type: 'bold' }] }] }] };
const REC = { recordingId: 'f1', duration: 12, mimeType: 'audio/webm', fileSize: 2048 };

describe('content saved by the spark dialog', () => {
  it.each([
    { name: 'new voice note without text', doc: emptyDocument(), rec: { ...REC, recordingId: '' }, content: { type: 'recording', ...REC, recordingId: '' } },
    { name: 'new voice note with text', doc: TEXT_DOC, rec: { ...REC, recordingId: '' }, content: { type: 'mixed', json: TEXT_DOC, text: 'Hi', markdown: '**Hi**', ...REC, recordingId: '' } },
    { name: 'edited voice note, text cleared: same audio', doc: emptyDocument(), rec: REC, content: { type: 'recording', ...REC } },
    { name: 'text note', doc: TEXT_DOC, rec: null, content: { type: 'veldoc', json: TEXT_DOC, text: 'Hi', markdown: '**Hi**' } },
    { name: 'empty text note', doc: emptyDocument(), rec: null, content: null },
  ])('$name', ({ doc, rec, content }) => {
    expect(buildSparkContent(doc, rec)).toEqual(content);
  });

  it.each<{ name: string; content: SparkContent | null; doc: DocNode; text: string; rec: typeof REC | null }>([
    { name: 'veldoc', content: { type: 'veldoc', json: TEXT_DOC, text: 'Hi', markdown: 'x' }, doc: TEXT_DOC, text: 'x', rec: null },
    { name: 'markdown', content: { type: 'markdown', text: '# T' }, doc: fromMarkdown('# T'), text: '# T', rec: null },
    { name: 'mixed without json', content: { type: 'mixed', text: '- a', markdown: '', recordingId: 'f1', duration: 12, mimeType: 'audio/webm', fileSize: 2048 } as unknown as SparkContent, doc: fromMarkdown('- a'), text: '- a', rec: REC },
    { name: 'recording', content: { type: 'recording', ...REC }, doc: emptyDocument(), text: '', rec: REC },
    { name: 'none', content: null, doc: emptyDocument(), text: '', rec: null },
  ])('opening $name', ({ content, doc, text, rec }) => {
    expect(initialDocument(content)).toEqual(doc);
    expect(initialNoteText(content)).toBe(text);
    expect(existingRecording(content)).toEqual(rec);
  });
});

describe('metadata saved with a note', () => {
  const now = new Date('2026-03-05T10:00:00Z');
  const device = { userAgent: 'ua', platform: 'Linux', language: 'en' };

  it.each([
    {
      name: 'from the capture, with tags and a recording',
      input: { metadata: { capturedAt: '2026-03-01T00:00:00Z', capturedTimezone: 'Europe/Oslo', device, location: { lat: 1 } }, tags: ['idea'], recording: { duration: 3, mimeType: 'audio/mp4' } },
      out: { capturedAt: '2026-03-01T00:00:00Z', capturedTimezone: 'Europe/Oslo', location: { lat: 1 }, device, tags: ['idea'], recording: { duration: 3, mimeType: 'audio/mp4' } },
    },
    {
      name: 'new text note: now, no tags, no recording',
      input: { metadata: null, tags: [] },
      out: { capturedAt: now.toISOString(), capturedTimezone: Intl.DateTimeFormat().resolvedOptions().timeZone, device: { userAgent: navigator.userAgent, platform: navigator.platform || 'unknown', language: navigator.language } },
    },
    {
      name: 'recording without duration or type',
      input: { metadata: { device }, tags: [], recording: {} },
      out: { capturedAt: now.toISOString(), capturedTimezone: Intl.DateTimeFormat().resolvedOptions().timeZone, device, recording: { duration: 0, mimeType: 'audio/webm' } },
    },
  ])('$name', ({ input, out }) => {
    expect(buildSparkMetadata({ ...input, now })).toEqual(out);
  });
});
