/** Silences the console levels the code under test logs at; `vi.restoreAllMocks()` brings them back. */
export function quietConsole(levels: readonly ('info' | 'warn' | 'error' | 'debug')[] = ['info', 'warn', 'error', 'debug']): void {
  for (const level of levels) vi.spyOn(console, level).mockImplementation(() => {});
}
