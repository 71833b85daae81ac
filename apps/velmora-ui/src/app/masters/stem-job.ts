/** A stem-separation job that the server runs on a master. */
export interface StemJob {
  readonly id: string;
  readonly status: StemJobStatus | string;
  readonly requestedStems?: readonly string[] | null;
  /** Percent. */
  readonly progress?: number | null;
  readonly errorMessage?: string | null;
  readonly startedAt?: string | null;
  readonly completedAt?: string | null;
  readonly updatedAt?: string | null;
}

export type StemJobStatus = 'pending' | 'uploading' | 'splitting' | 'downloading' | 'completed' | 'failed' | 'cancelled';

const ACTIVE: readonly string[] = ['pending', 'uploading', 'splitting', 'downloading'];

const STATUS_ICONS: Readonly<Record<string, string>> = {
  pending: 'schedule',
  uploading: 'cloud_upload',
  splitting: 'graphic_eq',
  downloading: 'cloud_download',
  completed: 'check_circle',
  failed: 'error',
  cancelled: 'cancel',
};

export function isActiveJob(job: StemJob): boolean {
  return ACTIVE.includes(job.status);
}

export function jobStatusIcon(status: string): string {
  return STATUS_ICONS[status] ?? 'help';
}

/** The stems a job can extract, in the order the selection offers them. */
export const STEM_CHOICES = [
  { name: 'vocals', label: 'Vocals', icon: 'mic', description: 'Lead and backing vocals' },
  { name: 'instrumental', label: 'Instrumental', icon: 'piano', description: 'Full instrumental (no vocals)' },
  { name: 'drums', label: 'Drums', icon: 'volume_up', description: 'Drum and percussion tracks' },
  { name: 'bass', label: 'Bass', icon: 'graphic_eq', description: 'Bass guitar and bass synths' },
  { name: 'guitar', label: 'Guitar', icon: 'music_note', description: 'Acoustic and electric guitar' },
  { name: 'piano', label: 'Piano', icon: 'piano', description: 'Piano and keyboard instruments' },
  { name: 'synthesizer', label: 'Synthesizer', icon: 'tune', description: 'Synthesizer and electronic sounds' },
  { name: 'strings', label: 'Strings', icon: 'music_note', description: 'Orchestral string instruments' },
  { name: 'wind', label: 'Wind', icon: 'air', description: 'Wind and brass instruments' },
] as const;

export const BASIC_STEMS: readonly string[] = ['vocals', 'instrumental'];
export const ALL_STEMS: readonly string[] = STEM_CHOICES.map((s) => s.name);

/** The stems already extracted: those requested by completed jobs, each once, in first-seen order. */
export function extractedStems(jobs: readonly StemJob[]): string[] {
  const seen: string[] = [];
  for (const job of jobs) {
    if (job.status !== 'completed') continue;
    for (const stem of job.requestedStems ?? []) if (!seen.includes(stem)) seen.push(stem);
  }
  return seen;
}

/** Stem names for reading: first letter capitalised, joined by ", ". */
export function stemNames(stems: readonly string[] | null | undefined): string {
  return (stems ?? []).map((s) => s.charAt(0).toUpperCase() + s.slice(1)).join(', ');
}
