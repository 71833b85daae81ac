import { VelmoraChannel, VelmoraEvent, VelmoraShim } from '../app/bridge/velmora-shim';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface CommandCall {
  readonly cmd: string;
  readonly args: Record<string, unknown>;
}

/** A handler that rejects with `error`, as a failing command does. */
export function rejectWith(error: unknown): CommandHandler {
  return () => {
    throw error;
  };
}

/**
 * Stands in for the application behind `window.__VELMORA__`: a table of
 * command handlers, a log of calls and replies, and events sent on demand.
 */
export class FakeBridge implements VelmoraShim {
  readonly calls: CommandCall[] = [];
  readonly replies: { cmd: string; ok: boolean; value: unknown }[] = [];
  private readonly listeners = new Map<string, Map<number, (e: VelmoraEvent) => void>>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private nextId = 1;
  private nextChannel = 1;

  constructor(public commands: Record<string, CommandHandler | undefined> = {}) {}

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.commands[cmd];
    if (!handler) return this.settle(cmd, Promise.reject(`Command ${cmd} not found`));
    try {
      return this.settle(cmd, Promise.resolve(handler(args)));
    } catch (e) {
      return this.settle(cmd, Promise.reject(e));
    }
  }

  listen(event: string, handler: (e: VelmoraEvent) => void): Promise<() => void> {
    const id = this.nextId++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler);
    return Promise.resolve(() => this.unlisten(event, id));
  }

  unlisten(event: string, id: number): void {
    this.listeners.get(event)?.delete(id);
  }

  convertFileSrc(path: string): string {
    return `velmora-asset://localhost/${encodeURIComponent(path)}`;
  }

  channel(onmessage: (message: unknown) => void): VelmoraChannel {
    const id = this.nextChannel++;
    this.channels.set(id, onmessage);
    return { id, toJSON: () => `__CHANNEL__:${id}`, close: () => this.channels.delete(id) };
  }

  /**
   * Sends a message through a channel that the page passed as an argument
   * (the channel itself, or its "__CHANNEL__:<id>" form); false once it is closed.
   */
  sendToChannel(channel: unknown, message: unknown): boolean {
    const ref = typeof channel === 'string' ? channel : JSON.stringify(channel ?? null).replace(/^"|"$/g, '');
    const match = /^__CHANNEL__:(\d+)$/.exec(ref);
    const handler = match ? this.channels.get(Number(match[1])) : undefined;
    handler?.(message);
    return handler !== undefined;
  }

  openChannelCount(): number {
    return this.channels.size;
  }

  emit(event: string, payload: unknown = null): void {
    for (const [id, handler] of [...(this.listeners.get(event) ?? [])]) handler({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  install(): this {
    window.__VELMORA__ = this;
    return this;
  }

  static uninstall(): void {
    delete window.__VELMORA__;
  }

  private settle(cmd: string, reply: Promise<unknown>): Promise<unknown> {
    return reply.then(
      (value) => {
        this.replies.push({ cmd, ok: true, value });
        return value;
      },
      (error: unknown) => {
        this.replies.push({ cmd, ok: false, value: error });
        throw error;
      },
    );
  }
}

/** Resolves once every pending promise callback has run. */
export async function flushPromises(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
