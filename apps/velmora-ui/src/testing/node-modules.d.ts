// The few Node.js modules that unit tests use as oracles (the tests run in
// Node.js under jsdom); typed here so the page's own build stays free of Node types.
declare module 'node:crypto' {
  interface Hash {
    update(data: Uint8Array | string): Hash;
    digest(encoding: 'hex'): string;
  }
  export function createHash(algorithm: string): Hash;
  export function randomBytes(size: number): Uint8Array;
}
