export interface AppManifest {
  version: string;
  [key: string]: unknown;
}

export interface BuildInfo {
  app: string;
  tag: string;
  commit: string;
  commitShort: string;
  builtAt: string;
  builtBy: string;
  environment: string;
  job?: string;
  workflow?: string;
  [key: string]: unknown;
}

export const INITIAL_MANIFEST: AppManifest = { version: '0.0.0' };

export const INITIAL_BUILD_INFO: BuildInfo = {
  app: 'unknown',
  tag: 'unknown',
  commit: 'unknown',
  commitShort: 'unknown',
  builtAt: 'unknown',
  builtBy: 'unknown',
  environment: 'dev',
};

/**
 * "dev" for builds without a commit; otherwise the short commit, "-" and the
 * first five characters of the job (else the workflow, else "cf").
 */
export function buildIdOf(info: Partial<BuildInfo> | null | undefined): string {
  const commit = info?.commitShort;
  if (!commit || commit === 'unknown') return 'dev';
  const run = info?.job || info?.workflow || 'cf';
  return `${commit}-${String(run).slice(0, 5)}`;
}
