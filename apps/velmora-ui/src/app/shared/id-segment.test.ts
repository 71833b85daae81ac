import { idSegment, INVALID_ID } from './id-segment';

describe('record ids in API paths', () => {
  it.each([
    { id: 'f3c1-77', segment: 'f3c1-77' },
    { id: '../admin', segment: '..%2Fadmin' },
    { id: 'a/b?c#d', segment: 'a%2Fb%3Fc%23d' },
    { id: '%2e%2e', segment: '%252e%252e' },
    { id: '...', segment: '...' },
  ])('$id → $segment', ({ id, segment }) => {
    expect(idSegment(id)).toBe(segment);
    expect(decodeURIComponent(idSegment(id))).toBe(id);
  });

  it.each(['', '.', '..', null as unknown as string])('%j is refused', (id) => {
    expect(() => idSegment(id)).toThrow(`${INVALID_ID}: ${JSON.stringify(id)}`);
  });
});
