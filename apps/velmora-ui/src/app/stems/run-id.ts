/** A new run id: a random UUID where the page offers one, else random hexadecimal and the time. */
export function newRunId(random: Pick<Crypto, 'randomUUID' | 'getRandomValues'> | undefined = globalThis.crypto): string {
  if (typeof random?.randomUUID === 'function') return random.randomUUID();
  const words = new Uint32Array(2);
  if (random?.getRandomValues) random.getRandomValues(words);
  else for (let i = 0; i < 2; i++) words[i] = Math.floor(Math.random() * 2 ** 32);
  const hex = (n: number) => n.toString(16).padStart(8, '0');
  return `${hex(words[0])}${hex(words[1])}-${Date.now().toString(16)}`;
}
