/** An event delivered by the desktop shell. */
export interface VelmoraEvent<T = unknown> {
  readonly event: string;
  readonly id: number;
  readonly payload: T;
}

/**
 * A channel made by the page and passed as a command argument: the command
 * streams messages back through it, in order (see docs/bridge.md).
 */
export interface VelmoraChannel {
  readonly id: number;
  /** How the channel travels in the arguments: "__CHANNEL__:" + id. */
  toJSON(): string;
  close(): void;
}

/** The small script that the desktop window injects as `window.__VELMORA__`. */
export interface VelmoraShim {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: VelmoraEvent) => void): Promise<() => void>;
  unlisten(event: string, id: number): void;
  convertFileSrc(path: string): string;
  channel(onmessage: (message: unknown) => void): VelmoraChannel;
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
