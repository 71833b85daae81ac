import { StemJob, extractedStems } from './stem-job';
import { StemSelection } from './stem-selection';

const job = (id: string, status: string, requestedStems: string[]): StemJob => ({ id, status, requestedStems });

describe('stem selection', () => {
  it.each([
    { name: 'start', act: (_: StemSelection) => undefined, stems: ['vocals', 'instrumental'], count: '2 stems selected', can: true },
    { name: 'clear', act: (s: StemSelection) => s.clear(), stems: [], count: '0 stems selected', can: false },
    {
      name: 'full',
      act: (s: StemSelection) => s.all(),
      stems: ['vocals', 'instrumental', 'drums', 'bass', 'guitar', 'piano', 'synthesizer', 'strings', 'wind'],
      count: '9 stems selected',
      can: true,
    },
    { name: 'clear then basic', act: (s: StemSelection) => (s.clear(), s.basic()), stems: ['vocals', 'instrumental'], count: '2 stems selected', can: true },
    { name: 'toggle keeps the chosen order', act: (s: StemSelection) => (s.clear(), s.toggle('drums'), s.toggle('vocals')), stems: ['drums', 'vocals'], count: '2 stems selected', can: true },
    { name: 'one', act: (s: StemSelection) => s.toggle('vocals'), stems: ['instrumental'], count: '1 stem selected', can: true },
  ])('$name', ({ act, stems, count, can }) => {
    const s = new StemSelection();
    act(s);
    expect(s.selected()).toEqual(stems);
    expect(s.countText()).toBe(count);
    expect(s.canStart()).toBe(can);
    expect(s.result()).toEqual(can ? { stems, force: false } : null);
  });

  it('extracted stems are the union of completed jobs in first-seen order', () => {
    const jobs = [
      job('1', 'completed', ['vocals']),
      job('2', 'failed', ['bass']),
      job('3', 'completed', ['vocals', 'drums']),
      job('4', 'splitting', ['piano']),
    ];
    expect(extractedStems(jobs)).toEqual(['vocals', 'drums']);
  });

  it.each([
    { existing: ['vocals', 'drums'], tick: true, force: true },
    { existing: ['vocals', 'drums'], tick: false, force: false },
    { existing: [], tick: true, force: false },
  ])('force box with $existing ticked $tick sends force $force', ({ existing, tick, force }) => {
    const s = new StemSelection(existing);
    s.force.set(tick);
    expect(s.isExtracted('drums')).toBe(existing.includes('drums'));
    expect(s.result()).toEqual({ stems: ['vocals', 'instrumental'], force });
  });
});
