import { MasterFormFields, createRequest, updateRequest } from './master-form';

const empty: MasterFormFields = {
  title: ' Song ',
  description: '',
  status: 'draft',
  artist: '',
  album: '',
  trackTitle: '',
  genre: '',
  year: null,
  trackNumber: null,
  bpm: null,
  key: '',
};

describe('master dialog bodies', () => {
  it.each([
    { name: 'only Year', fields: { year: '2024' }, create: { musicMetadata: { year: 2024 } }, update: { musicMetadata: { year: 2024 } } },
    { name: 'nothing filled', fields: {}, create: {}, update: { musicMetadata: null } },
    { name: 'blanks only', fields: { artist: '   ', bpm: ' ' }, create: {}, update: { musicMetadata: null } },
    {
      name: 'texts trimmed, numbers as numbers',
      fields: { artist: ' Ada ', key: 'C#m ', trackNumber: 3, bpm: '120.5', description: ' d ' },
      create: { description: 'd', musicMetadata: { artist: 'Ada', key: 'C#m', trackNumber: 3, bpm: 120.5 } },
      update: { description: 'd', musicMetadata: { artist: 'Ada', key: 'C#m', trackNumber: 3, bpm: 120.5 } },
    },
    { name: 'a number that is not one', fields: { year: 'abc' }, create: {}, update: { musicMetadata: null } },
  ])('$name', ({ fields, create, update }) => {
    const f = { ...empty, ...fields };
    expect(createRequest('ws1', f)).toEqual({ workspaceId: 'ws1', title: 'Song', ...create });
    expect(updateRequest(f)).toEqual({ title: 'Song', description: null, status: 'draft', ...update });
  });
});
