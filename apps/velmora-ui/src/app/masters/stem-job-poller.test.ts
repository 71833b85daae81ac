import { flushPromises } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { StemJob } from './stem-job';
import { JOB_POLL_MS, StemJobPoller } from './stem-job-poller';

const active: StemJob = { id: 'j1', status: 'splitting', requestedStems: ['vocals'] };
const done: StemJob = { id: 'j1', status: 'completed', requestedStems: ['vocals'] };

describe('stem job polling', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    quietConsole();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  /** A fetch that answers from `replies` in turn (the last one repeats); an Error entry fails. */
  function fetcher(replies: (readonly StemJob[] | Error)[]) {
    let n = 0;
    const fetch = vi.fn(async () => {
      const reply = replies[Math.min(n++, replies.length - 1)];
      if (reply instanceof Error) throw reply;
      return reply;
    });
    return fetch;
  }

  async function advance(ms: number) {
    await vi.advanceTimersByTimeAsync(ms);
    await flushPromises();
  }

  it.each([
    { name: 'polls every 8 s while a job is active', replies: [[active]], after: [1, 2, 3, 4] },
    { name: 'never polls when every job is completed', replies: [[done]], after: [1, 1, 1, 1] },
    { name: 'stops once the job completes', replies: [[active], [done]], after: [1, 2, 2, 2] },
    { name: 'keeps polling after a failed load', replies: [[active], new Error('500'), new Error('500'), [active]], after: [1, 2, 3, 4] },
    { name: 'a first failure leaves nothing to poll', replies: [new Error('500'), [active]], after: [1, 1, 1, 1] },
  ])('$name', async ({ replies, after }) => {
    const fetch = fetcher(replies);
    const poller = new StemJobPoller(fetch);
    await poller.refresh();
    const counts = [fetch.mock.calls.length];
    for (let i = 0; i < 3; i++) {
      await advance(JOB_POLL_MS);
      counts.push(fetch.mock.calls.length);
    }
    expect(counts).toEqual(after);
    poller.stop();
  });

  it('stop ends the polling and drops a reply still due', async () => {
    let answer!: (jobs: readonly StemJob[]) => void;
    const fetch = vi.fn(() => new Promise<readonly StemJob[]>((r) => (answer = r)));
    const poller = new StemJobPoller(fetch);
    const first = poller.refresh();
    answer([active]);
    await first;
    await advance(JOB_POLL_MS);
    expect(fetch).toHaveBeenCalledTimes(2);
    poller.stop();
    answer([done]);
    await advance(JOB_POLL_MS * 3);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(poller.jobs()).toEqual([active]);
  });

  it('never runs two loads at once: a reload asked meanwhile follows the running one', async () => {
    const answers: ((jobs: readonly StemJob[]) => void)[] = [];
    let running = 0;
    let most = 0;
    const fetch = vi.fn(() => {
      most = Math.max(most, ++running);
      return new Promise<readonly StemJob[]>((r) => answers.push((jobs) => (running--, r(jobs))));
    });
    const poller = new StemJobPoller(fetch);
    void poller.refresh();
    void poller.refresh();
    void poller.refresh();
    expect(fetch).toHaveBeenCalledTimes(1);
    answers[0]([active]);
    await flushPromises();
    expect(fetch).toHaveBeenCalledTimes(2);
    answers[1]([done]);
    await advance(JOB_POLL_MS * 2);
    expect([fetch.mock.calls.length, most]).toEqual([2, 1]);
    expect(poller.jobs()).toEqual([done]);
  });
});
