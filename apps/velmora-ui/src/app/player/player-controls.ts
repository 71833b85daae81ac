/** Pixels of vertical pointer travel that move a knob across its whole range. */
export const KNOB_TRAVEL = 150;

/** A knob's value after the pointer moved from `startY` to `y`, from the value at the press. */
export function knobValue(startValue: number, startY: number, y: number): number {
  return Math.min(1, Math.max(0, startValue + (startY - y) / KNOB_TRAVEL));
}

/** The knob indicator's rotation in degrees. */
export function knobRotation(value: number): number {
  return -135 + 270 * value;
}

export const MIN_SIDEBAR_WIDTH = 140;

/** The sidebar's width after dragging its handle by `dx` pixels: at least 140, at most 40 % of the player. */
export function sidebarWidth(startWidth: number, dx: number, playerWidth: number | null): number {
  const max = playerWidth && playerWidth > 0 ? playerWidth * 0.4 : 400;
  return Math.max(MIN_SIDEBAR_WIDTH, Math.min(max, startWidth + dx));
}

/** The seek fraction of a click at `x` over an element starting at `left`, `width` wide. */
export function seekFraction(x: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return Math.min(1, Math.max(0, (x - left) / width));
}

/** Whether a pointer that moved by (dx, dy) since the press has started a drag. */
export function pastDragThreshold(dx: number, dy: number): boolean {
  return Math.abs(dx) > 5 || Math.abs(dy) > 5;
}

export interface Selection {
  readonly selected: readonly boolean[];
  readonly anchor: number | null;
}

/**
 * A click on track `index`: alone it selects only that track; with Shift and
 * an anchor it selects the range between them; with Cmd/Ctrl it flips the
 * track. A plain or Cmd/Ctrl click makes the track the anchor.
 */
export function clickSelection(
  current: Selection,
  index: number,
  keys: { readonly shift: boolean; readonly toggle: boolean },
): Selection {
  const count = current.selected.length;
  if (keys.shift && current.anchor !== null) {
    const from = Math.min(current.anchor, index);
    const to = Math.max(current.anchor, index);
    return { selected: Array.from({ length: count }, (_, i) => i >= from && i <= to), anchor: current.anchor };
  }
  if (keys.toggle) {
    return { selected: current.selected.map((s, i) => (i === index ? !s : s)), anchor: index };
  }
  return { selected: Array.from({ length: count }, (_, i) => i === index), anchor: index };
}
