import { PagedList } from './paged-list';
import { ListReply } from './latest-request';

interface Pending {
  readonly offset: number;
  readonly answer: (reply: ListReply<number> | Error) => void;
}

/** A list whose loads wait until the test answers them, in any order. */
function heldList() {
  const pending: Pending[] = [];
  const failures: unknown[] = [];
  const list = new PagedList<number>(
    (offset) =>
      new Promise((resolve, reject) =>
        pending.push({ offset, answer: (r) => (r instanceof Error ? reject(r) : resolve(r)) }),
      ),
    (e) => failures.push(e),
  );
  return { list, pending, failures };
}

const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i);

describe('PagedList', () => {
  it.each([
    { name: 'late reply of an older load', answerOrder: [1, 0], shown: [100, 101], failures: 0 },
    { name: 'late failure of an older load', answerOrder: [1, 0], fail: 0, shown: [100, 101], failures: 0 },
    { name: 'replies in order', answerOrder: [0, 1], shown: [100, 101], failures: 0 },
  ])('$name: only the latest load is shown', async ({ answerOrder, fail, shown, failures }) => {
    const { list, pending, failures: seen } = heldList();
    const loads = [list.load(), list.goTo(2)];
    expect(pending.map((p) => p.offset)).toEqual([0, 20]);
    const replies = [rows(0, 20), rows(100, 2)];
    for (const i of answerOrder) {
      pending[i].answer(i === fail ? new Error('refused') : { data: replies[i], total: 42 });
      await loads[i];
    }
    expect([list.rows(), list.total(), list.page(), list.loading(), seen.length]).toEqual([shown, 42, 2, false, failures]);
  });

  it('a page past the first that comes back empty while records remain steps back to the last full page', async () => {
    const { list, pending } = heldList();
    const loading = list.goTo(4);
    pending[0].answer({ data: [], total: 25 });
    await vi.waitFor(() => expect(pending.map((p) => p.offset)).toEqual([60, 20]));
    pending[1].answer({ data: rows(20, 5), total: 25 });
    await loading;
    expect([list.rows(), list.total(), list.page(), list.loading()]).toEqual([rows(20, 5), 25, 2, false]);
  });

  it('the first page empty with nothing left stays on page 1', async () => {
    const { list, pending } = heldList();
    const loading = list.load();
    pending[0].answer({ data: [], total: 0 });
    await loading;
    expect([list.rows(), list.total(), list.page(), pending.length]).toEqual([[], 0, 1, 1]);
  });
});
