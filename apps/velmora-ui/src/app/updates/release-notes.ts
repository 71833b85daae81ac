/** What the interface takes from a release's notes. */
export interface ReleaseNotes {
  /** The notes to show, without the mandatory markers. */
  readonly notes: string;
  /** The release is required: skipping it locks the service API. */
  readonly mandatory: boolean;
}

const MANDATORY_MARKER = 'MANDATORY_UPDATE';
const MANDATORY_LINE = 'mandatory_update: true';

/**
 * Reads a release's notes: the release is mandatory when they hold
 * "MANDATORY_UPDATE" or "mandatory_update: true" (exactly so). The notes
 * shown lose a leading "MANDATORY_UPDATE" (and the line break after it) and
 * the first "mandatory_update: true" line written in any capitals.
 */
export function readReleaseNotes(body: string): ReleaseNotes {
  const mandatory = body.includes(MANDATORY_MARKER) || body.includes(MANDATORY_LINE);
  let notes = body;
  if (notes.startsWith(MANDATORY_MARKER)) notes = notes.slice(MANDATORY_MARKER.length).replace(/^\r?\n/, '');
  notes = notes.replace(/mandatory_update:\s*true\r?\n?/i, '').trim();
  return { notes, mandatory };
}

// Semantic versioning 2.0.0, no prefix, no blanks.
const SEMVER =
  /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/;

/** True for a semantic version ("0.5.0", "1.0.0-beta.1+build.7"). */
export function isSemver(value: unknown): value is string {
  return typeof value === 'string' && SEMVER.test(value);
}

// Elements that load something or run something; release notes are text with
// links and formatting, and come from an unsigned manifest.
const LOADING_ELEMENTS = 'img,picture,source,video,audio,track,iframe,frame,object,embed,link,meta,base,style,script,svg,math,form,input,button,textarea,select';

/**
 * The notes' HTML without elements that would fetch or run anything (images,
 * media, frames, styles, scripts, forms), read in an inert document so nothing
 * loads while it is read. What stays still goes through Angular's sanitizer
 * when it is shown.
 */
export function inertNotesHtml(html: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  for (const el of Array.from(doc.body.querySelectorAll(LOADING_ELEMENTS))) el.remove();
  for (const el of Array.from(doc.body.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      if (attr.name !== 'href' && attr.name !== 'title' && attr.name !== 'class') el.removeAttribute(attr.name);
    }
  }
  return doc.body.innerHTML;
}
