import { collectionTypeIcon, collectionTypeLabel, createBody, updateBody } from './collection';

describe('collection bodies', () => {
  it.each([
    { name: 'description left out when empty', fields: { title: ' Mix ', description: '  ', collectionType: 'playlist' }, create: { workspaceId: 'w', title: 'Mix', collectionType: 'playlist' }, update: { title: 'Mix', description: null, collectionType: 'playlist' } },
    { name: 'description trimmed', fields: { title: 'Mix', description: ' d ', collectionType: 'collection' }, create: { workspaceId: 'w', title: 'Mix', description: 'd', collectionType: 'collection' }, update: { title: 'Mix', description: 'd', collectionType: 'collection' } },
    { name: 'title of spaces sends nothing', fields: { title: '   ', description: 'd', collectionType: 'collection' }, create: null, update: null },
  ])('$name', ({ fields, create, update }) => {
    expect(createBody('w', fields)).toEqual(create);
    expect(updateBody(fields)).toEqual(update);
  });

  it.each([
    ['playlist', 'Playlist', 'queue_music'],
    ['portfolio', 'Portfolio', 'work'],
    ['mixtape', 'mixtape', 'collections_bookmark'],
  ])('type %s reads %s with icon %s', (type, label, icon) => {
    expect([collectionTypeLabel(type), collectionTypeIcon(type)]).toEqual([label, icon]);
  });
});
