/** An event delivered by the desktop shell. */
export interface VelmoraEvent<T = unknown> {
  readonly event: string;
  readonly id: number;
  readonly payload: T;
}

/** The small script that the desktop window injects as `window.__VELMORA__`. */
export interface VelmoraShim {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: VelmoraEvent) => void): Promise<() => void>;
  unlisten(event: string, id: number): void;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __VELMORA__?: VelmoraShim;
  }
}

/** Reads the shim the desktop shell injected into this page, if any. */
export function findShim(): VelmoraShim | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMORA__;
}
