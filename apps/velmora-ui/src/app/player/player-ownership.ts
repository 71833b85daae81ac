import { Injectable, signal } from '@angular/core';

/**
 * The application holds one multi-track player, while a screen may show two
 * stem players. The player whose tracks were loaded last owns playback: only
 * it polls, mixes, answers the Space key and stops the application's player
 * when it closes. The others keep their view and load their tracks again
 * when the user presses Play.
 */
@Injectable({ providedIn: 'root' })
export class PlayerOwnership {
  private readonly current = signal<object | null>(null);

  readonly owner = this.current.asReadonly();

  claim(player: object): void {
    this.current.set(player);
  }

  owns(player: object): boolean {
    return this.current() === player;
  }

  /** Gives up ownership when `player` holds it; true when it did. */
  release(player: object): boolean {
    if (this.current() !== player) return false;
    this.current.set(null);
    return true;
  }
}
