import { clickSelection, knobRotation, knobValue, pastDragThreshold, seekFraction, sidebarWidth } from './player-controls';

describe('player controls', () => {
  it.each([
    { dx: 5, dy: 0, drag: false },
    { dx: 0, dy: -5, drag: false },
    { dx: 6, dy: 0, drag: true },
    { dx: 0, dy: -6, drag: true },
    { dx: -5, dy: 5, drag: false },
    { dx: 3, dy: 6, drag: true },
  ])('a move of ($dx, $dy) pixels starts a drag: $drag', ({ dx, dy, drag }) => {
    expect(pastDragThreshold(dx, dy)).toBe(drag);
  });

  it.each([
    { name: '75 px up from 0.5 reaches 1.0', start: 0.5, up: 75, value: 1 },
    { name: 'further up stays at 1.0', start: 0.5, up: 200, value: 1 },
    { name: '30 px down from 0.5', start: 0.5, up: -30, value: 0.3 },
    { name: 'down past the bottom stays at 0', start: 0.2, up: -100, value: 0 },
  ])('knob: $name', ({ start, up, value }) => {
    expect(knobValue(start, 400, 400 - up)).toBeCloseTo(value, 10);
  });

  it.each([
    [0, -135],
    [0.5, 0],
    [1, 135],
  ])('a knob at %s points at %s degrees', (value, degrees) => {
    expect(knobRotation(value)).toBe(degrees);
  });

  it.each([
    { name: 'wider', start: 200, dx: 60, player: 1000, width: 260 },
    { name: 'at most 40 % of the player', start: 200, dx: 500, player: 1000, width: 400 },
    { name: '400 px when the player width is unknown', start: 200, dx: 500, player: null, width: 400 },
    { name: 'at least 140 px', start: 200, dx: -150, player: 1000, width: 140 },
  ])('sidebar width: $name', ({ start, dx, player, width }) => {
    expect(sidebarWidth(start, dx, player)).toBe(width);
  });

  it.each([
    { x: 200, width: 400, fraction: 0.25 },
    { x: 20, width: 400, fraction: 0 },
    { x: 900, width: 400, fraction: 1 },
    { x: 150, width: 0, fraction: 0 },
  ])('a click at x=$x over 100..100+$width seeks to $fraction', ({ x, width, fraction }) => {
    expect(seekFraction(x, 100, width)).toBe(fraction);
  });

  describe('selection', () => {
    const none = { selected: [false, false, false, false], anchor: null };
    it.each([
      { name: 'a plain click selects one', from: none, index: 2, keys: {}, selected: [false, false, true, false], anchor: 2 },
      {
        name: 'a plain click replaces the selection',
        from: { selected: [true, true, false, false], anchor: 0 },
        index: 3,
        keys: {},
        selected: [false, false, false, true],
        anchor: 3,
      },
      {
        name: 'shift selects the range from the anchor, both ends included',
        from: { selected: [false, true, false, false], anchor: 1 },
        index: 3,
        keys: { shift: true },
        selected: [false, true, true, true],
        anchor: 1,
      },
      {
        name: 'shift backwards',
        from: { selected: [false, false, false, true], anchor: 3 },
        index: 0,
        keys: { shift: true },
        selected: [true, true, true, true],
        anchor: 3,
      },
      { name: 'shift without an earlier click selects one', from: none, index: 1, keys: { shift: true }, selected: [false, true, false, false], anchor: 1 },
      {
        name: 'Cmd/Ctrl flips one and keeps the others',
        from: { selected: [true, false, true, false], anchor: 0 },
        index: 2,
        keys: { toggle: true },
        selected: [true, false, false, false],
        anchor: 2,
      },
    ])('$name', ({ from, index, keys, selected, anchor }) => {
      const next = clickSelection(from, index, { shift: false, toggle: false, ...keys });
      expect(next).toEqual({ selected, anchor });
    });
  });
});
