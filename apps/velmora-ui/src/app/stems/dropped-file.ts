import { AUDIO_EXTENSIONS } from './stem-catalog';

/** The extension of a path's file name, in lower case; empty when the name has none. */
export function extensionOf(path: string): string {
  const name = path.replaceAll('\\', '/').split('/').at(-1) ?? '';
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function unsupportedFormatText(extension: string): string {
  return `Unsupported format: .${extension}. Supported: ${AUDIO_EXTENSIONS.join(', ')}`;
}

export type DropOutcome = { readonly path: string } | { readonly error: string } | null;

/** What a drop of `paths` starts: the first path when it is audio, else the unsupported-format text. */
export function droppedFile(paths: readonly string[]): DropOutcome {
  const first = paths[0];
  if (first === undefined) return null;
  const extension = extensionOf(first);
  return AUDIO_EXTENSIONS.includes(extension) ? { path: first } : { error: unsupportedFormatText(extension) };
}
