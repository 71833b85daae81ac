import { droppedFile, extensionOf } from './dropped-file';

describe('dropped files', () => {
  it.each([
    { name: 'three files: the first one', paths: ['/m/a.mp3', '/m/b.wav', '/m/c.txt'], outcome: { path: '/m/a.mp3' } },
    { name: 'upper-case extension', paths: ['/m/song.WAV'], outcome: { path: '/m/song.WAV' } },
    { name: 'aiff', paths: ['/m/take.aiff'], outcome: { path: '/m/take.aiff' } },
    {
      name: 'a text file',
      paths: ['/m/notes.txt'],
      outcome: { error: 'Unsupported format: .txt. Supported: wav, mp3, flac, ogg, m4a, aac, aiff' },
    },
    {
      name: 'an unsupported first file wins over audio after it',
      paths: ['/m/cover.PNG', '/m/a.wav'],
      outcome: { error: 'Unsupported format: .png. Supported: wav, mp3, flac, ogg, m4a, aac, aiff' },
    },
    {
      name: 'a dot in a folder name is no extension',
      paths: ['/m/v1.2/readme'],
      outcome: { error: 'Unsupported format: .. Supported: wav, mp3, flac, ogg, m4a, aac, aiff' },
    },
    { name: 'nothing dropped', paths: [], outcome: null },
  ])('$name', ({ paths, outcome }) => {
    expect(droppedFile(paths)).toEqual(outcome);
  });

  it.each([
    ['/a/b/song.final.FLAC', 'flac'],
    ['C:\\music\\x.Mp3', 'mp3'],
    ['/a/.hidden', 'hidden'],
    ['/a/none', ''],
  ])('%s has the extension "%s"', (path, ext) => {
    expect(extensionOf(path)).toBe(ext);
  });
});
