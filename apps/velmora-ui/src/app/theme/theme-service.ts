import { DOCUMENT, Injectable, inject, signal } from '@angular/core';

export type ThemeMode = 'auto' | 'light' | 'dark';

export interface ThemeDefinition {
  readonly isDark: boolean;
  readonly name: string;
}

const STORAGE_KEY = 'pixel-theme-preference';

/** Theme mode and base theme; the applied theme goes to `data-theme`. */
@Injectable({ providedIn: 'root' })
export class ThemeService {
  private readonly document = inject(DOCUMENT);
  private readonly themes = new Map<string, ThemeDefinition>();

  readonly mode = signal<ThemeMode>('dark');
  readonly baseTheme = signal('tarnic');

  registerTheme(id: string, definition: ThemeDefinition): void {
    this.themes.set(id, definition);
  }

  registeredThemes(): ReadonlyMap<string, ThemeDefinition> {
    return this.themes;
  }

  setMode(mode: ThemeMode): void {
    this.mode.set(mode);
    this.apply();
  }

  setBaseTheme(theme: string): void {
    this.baseTheme.set(theme);
    this.apply();
  }

  /** The applied theme, for example "tarnic-dark". */
  appliedTheme(): string {
    return `${this.baseTheme()}-${this.isDark() ? 'dark' : 'light'}`;
  }

  private isDark(): boolean {
    const mode = this.mode();
    if (mode !== 'auto') return mode === 'dark';
    return this.document.defaultView?.matchMedia?.('(prefers-color-scheme: dark)').matches ?? true;
  }

  private apply(): void {
    const root = this.document.documentElement;
    root.setAttribute('data-theme', this.appliedTheme());
    root.style.colorScheme = this.isDark() ? 'dark' : 'light';
    try {
      this.document.defaultView?.localStorage.setItem(
        STORAGE_KEY,
        JSON.stringify({ mode: this.mode(), theme: this.baseTheme() }),
      );
    } catch {
      // Storage may be unavailable; the theme still applies for this page.
    }
  }
}

/** Start-up step: register the themes and start dark on the base theme "tarnic". */
export function setUpTheme(theme: ThemeService): void {
  theme.registerTheme('tarnic-light', { isDark: false, name: 'Velmora Light' });
  theme.registerTheme('tarnic-dark', { isDark: true, name: 'Velmora Dark' });
  theme.setMode('dark');
  theme.setBaseTheme('tarnic');
}
