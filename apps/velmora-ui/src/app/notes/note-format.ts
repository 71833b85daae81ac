const DATE = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });
const TIME = new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: '2-digit', hour12: true });

/** "Mar 5, 3:07 PM" in US English. */
export function noteStamp(at: Date): string {
  return `${DATE.format(at)}, ${TIME.format(at)}`.replace(/\u202f/g, ' ');
}

/** The default title of a new note in the spark dialog. */
export function defaultSparkTitle(withAudio: boolean, at: Date = new Date()): string {
  return `${withAudio ? 'Voice note' : 'Note'} · ${noteStamp(at)}`;
}

/** The default title of a new note in the markdown note dialog. */
export function defaultTextNoteTitle(at: Date = new Date()): string {
  return `Note - ${noteStamp(at)}`;
}

/** Adds a tag typed in the tag field: trimmed, not empty, not already there. */
export function addTag(tags: readonly string[], typed: string): readonly string[] {
  const tag = typed.trim();
  return tag === '' || tags.includes(tag) ? tags : [...tags, tag];
}

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}
