import { repairedRecording, withoutRepeatedBoxes } from './mp4-boxes';

/** One box: a 4-byte size, the type and `body` bytes. */
function box(type: string, ...body: number[]): number[] {
  const size = 8 + body.length;
  return [size >>> 24, (size >>> 16) & 255, (size >>> 8) & 255, size & 255, ...Array.from(type, (c) => c.charCodeAt(0)), ...body];
}

const FTYP = box('ftyp', 1, 2, 3, 4);
const MOOV = box('moov', 9);
const MOOF1 = box('moof', 0, 0, 0, 1);
const MOOF2 = box('moof', 0, 0, 0, 2);
const MDAT1 = box('mdat', 5, 5, 5);
const MDAT2 = box('mdat', 6, 6);

describe('MP4 recordings: repeated top-level boxes', () => {
  it.each([
    { name: 'as the window records: ftyp twice, the last moof twice', input: [FTYP, FTYP, MOOV, MOOF1, MDAT1, MOOF2, MOOF2, MDAT2], output: [FTYP, MOOV, MOOF1, MDAT1, MOOF2, MDAT2] },
    { name: 'a sound file stays as it is', input: [FTYP, MOOV, MOOF1, MDAT1, MOOF2, MDAT2], output: [FTYP, MOOV, MOOF1, MDAT1, MOOF2, MDAT2] },
    { name: 'boxes of one type that differ are kept', input: [MOOF1, MOOF2, MDAT1], output: [MOOF1, MOOF2, MDAT1] },
    { name: 'a box cut short: left as it is', input: [FTYP, FTYP, MOOV.slice(0, 6)], output: [FTYP, FTYP, MOOV.slice(0, 6)] },
    { name: 'a size that overruns: left as it is', input: [FTYP, FTYP, [0, 0, 1, 0, 109, 100, 97, 116]], output: [FTYP, FTYP, [0, 0, 1, 0, 109, 100, 97, 116]] },
    { name: 'nothing', input: [], output: [] },
  ])('$name', async ({ input, output }) => {
    const bytes = new Uint8Array(input.flat());
    expect(Array.from(withoutRepeatedBoxes(bytes))).toEqual(output.flat());
    const blob = await repairedRecording(new Blob([bytes]), 'audio/mp4');
    expect(blob.size).toBe(output.flat().length);
  });

  it('other formats are not touched', async () => {
    const webm = new Blob([new Uint8Array([...FTYP, ...FTYP])], { type: 'audio/webm' });
    expect(await repairedRecording(webm, 'audio/webm;codecs=opus')).toBe(webm);
  });
});
