/** The kinds of creative work a project can be, in the order the screens offer them. */
export const ART_TYPES = [
  { value: 'music', label: 'Music', icon: 'music_note' },
  { value: 'video', label: 'Video', icon: 'videocam' },
  { value: 'short', label: 'Short', icon: 'short_text' },
  { value: 'photo', label: 'Photo', icon: 'photo_camera' },
  { value: 'digital_art', label: 'Digital Art', icon: 'brush' },
  { value: 'feature_film', label: 'Feature Film', icon: 'movie' },
] as const;

export type ArtType = (typeof ART_TYPES)[number]['value'];

/** The phases of each art type, in the order a project moves through them. */
export const PHASES: Readonly<Record<ArtType, readonly string[]>> = {
  music: ['ideation', 'pre_production', 'production', 'mixing_mastering', 'distribution', 'marketing', 'released'],
  video: ['ideation', 'scripting', 'pre_production', 'production', 'post_production', 'distribution', 'marketing', 'released'],
  short: ['ideation', 'production', 'editing', 'publishing', 'promotion'],
  photo: ['planning', 'shooting', 'editing', 'publishing', 'promotion'],
  digital_art: ['concept', 'creation', 'refinement', 'publishing', 'promotion'],
  feature_film: ['development', 'financing', 'pre_production', 'production', 'post_production', 'marketing', 'distribution'],
};

/** The ways of approaching a project of each art type. */
export const CREATIVE_PATHS: Readonly<Record<ArtType, readonly string[]>> = {
  music: ['music_first', 'lyrics_first'],
  video: ['script_first', 'footage_first'],
  short: ['planned', 'spontaneous'],
  photo: ['studio', 'location', 'conceptual'],
  digital_art: ['traditional_digital', 'generative', 'mixed_media'],
  feature_film: ['original_screenplay', 'adapted_screenplay', 'documentary'],
};

export const TITLE_MAX = 255;

export function isArtType(value: unknown): value is ArtType {
  return ART_TYPES.some((t) => t.value === value);
}

/** The label of an art type; "Unknown" for a type outside the table. */
export function artTypeLabel(type: string | null | undefined): string {
  return ART_TYPES.find((t) => t.value === type)?.label ?? 'Unknown';
}

/** The icon of an art type; a folder for a type outside the table. */
export function artTypeIcon(type: string | null | undefined): string {
  return ART_TYPES.find((t) => t.value === type)?.icon ?? 'folder';
}

export function phasesOf(type: string | null | undefined): readonly string[] {
  return isArtType(type) ? PHASES[type] : [];
}

export function creativePathsOf(type: string | null | undefined): readonly string[] {
  return isArtType(type) ? CREATIVE_PATHS[type] : [];
}

/** A slug for reading: split at "_", each part capitalised, joined with blanks ("mixing_mastering" → "Mixing Mastering"). */
export function formatSlug(slug: string | null | undefined): string {
  if (!slug) return '';
  return slug
    .split('_')
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

/** How far a project has come: its phase's position (from 1) over the number of phases, in percent; 0 when unknown. */
export function phaseProgress(type: string | null | undefined, phase: string | null | undefined): number {
  const phases = phasesOf(type);
  const at = phase ? phases.indexOf(phase) : -1;
  return at < 0 ? 0 : Math.round(((at + 1) / phases.length) * 100);
}

export function progressClass(progress: number): string {
  if (progress >= 100) return 'phase-complete';
  if (progress >= 60) return 'phase-late';
  if (progress >= 30) return 'phase-mid';
  return 'phase-early';
}

/** A project title that can be sent: 1 to 255 characters once trimmed. */
export function isValidTitle(title: string | null | undefined): boolean {
  const length = (title ?? '').trim().length;
  return length >= 1 && length <= TITLE_MAX;
}
