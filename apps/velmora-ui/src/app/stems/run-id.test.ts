import { newRunId } from './run-id';

describe('newRunId', () => {
  it('is a random UUID where the page offers one', () => {
    expect(newRunId({ randomUUID: () => '0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d', getRandomValues: (a: Uint32Array) => a } as unknown as Crypto)).toBe(
      '0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d',
    );
  });

  it('else two random words of 8 hexadecimal digits, a dash and the time in hexadecimal', () => {
    vi.spyOn(Date, 'now').mockReturnValue(0x18f2a4b5c6d);
    const random = {
      getRandomValues: <T extends ArrayBufferView | null>(a: T) => {
        (a as unknown as Uint32Array).set([0xa, 0xdeadbeef]);
        return a;
      },
    } as unknown as Crypto;
    expect(newRunId(random)).toBe('0000000adeadbeef-18f2a4b5c6d');
    vi.restoreAllMocks();
  });
});
