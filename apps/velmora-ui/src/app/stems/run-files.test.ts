import { FolderEntry } from './stem-commands';
import { mastersFolderOf, resultMasterFile, resultPlayerTracks, resultStemFiles, runMasterTrack, runStemTracks } from './run-files';

function file(name: string, folder = '/r', sizeMb = 1): FolderEntry {
  return { name, path: `${folder}/${name}`, isDir: false, sizeMb };
}

function dir(name: string, folder = '/r'): FolderEntry {
  return { name, path: `${folder}/${name}`, isDir: true, sizeMb: 0 };
}

describe('run files', () => {
  it.each([
    {
      name: 'a normal run folder',
      absolute: '/mnt/s/Velmora/Stems/Nina/Blue/20250314_0905--tessel-lite',
      relative: 'Stems/Nina/Blue/20250314_0905--tessel-lite',
      masters: '/mnt/s/Velmora/Masters/Nina/Blue',
    },
    {
      name: 'an artist named "Stems"',
      absolute: '/mnt/s/Velmora/Stems/Stems/Blue/20250314_0905--tessel-lite',
      relative: 'Stems/Stems/Blue/20250314_0905--tessel-lite',
      masters: '/mnt/s/Velmora/Masters/Stems/Blue',
    },
    {
      name: 'a song named "Stems" on a drive under a folder named "Stems"',
      absolute: '/home/a/Stems/Velmora/Stems/Nina/Stems/20250314_0905--tessel-core',
      relative: 'Stems/Nina/Stems/20250314_0905--tessel-core',
      masters: '/home/a/Stems/Velmora/Masters/Nina/Stems',
    },
    {
      name: 'an artist with a slash',
      absolute: '/d/Stems/AC/DC/Song/run',
      relative: 'Stems/AC/DC/Song/run',
      masters: '/d/Masters/AC/DC/Song',
    },
    {
      name: 'no relative path: the last "Stems" component',
      absolute: '/d/Velmora/Stems/Nina/Blue/run',
      relative: null,
      masters: '/d/Velmora/Masters/Nina/Blue',
    },
    { name: 'no "Stems" component at all', absolute: '/d/exports/Nina/Blue/run', relative: 'exports/Nina/Blue/run', masters: null },
    { name: 'backslashes', absolute: 'C:\\V\\Stems\\A\\S\\run', relative: 'Stems/A/S/run', masters: 'C:/V/Masters/A/S' },
  ])('masters folder: $name', ({ absolute, relative, masters }) => {
    expect(mastersFolderOf(absolute, relative)).toBe(masters);
  });

  it('a past run holding Vocals.WAV and bass.wav gives vocals then bass; .ogg and folders are no tracks', () => {
    const entries = [dir('extra'), file('Vocals.WAV'), file('bass.wav'), file('drums.ogg'), file('notes.txt')];
    expect(runStemTracks(entries)).toEqual([
      { name: 'vocals', path: '/r/Vocals.WAV', stemType: 'vocals', color: '#c084fc', isMaster: false },
      { name: 'bass', path: '/r/bass.wav', stemType: 'bass', color: '#ef4444', isMaster: false },
    ]);
  });

  it('the master of a past run is the first audio file of its masters folder, .ogg and .aiff included', () => {
    expect(runMasterTrack([dir('x', '/m'), file('cover.jpg', '/m'), file('Song.OGG', '/m'), file('b.wav', '/m')])).toEqual({
      name: 'Original',
      path: '/m/Song.OGG',
      stemType: 'master',
      color: '#60a5fa',
      isMaster: true,
    });
    expect(runMasterTrack([file('cover.jpg', '/m')])).toBeNull();
  });

  it('a finished run: stems keep their case and sizes, the master comes first in the player', () => {
    const stems = resultStemFiles([dir('sub'), file('Vocals.wav', '/s', 5.5), file('instrumental.wav', '/s', 6), file('log.txt', '/s')]);
    expect(stems).toEqual([
      { name: 'Vocals.wav', path: '/s/Vocals.wav', sizeMb: 5.5, stemType: 'Vocals' },
      { name: 'instrumental.wav', path: '/s/instrumental.wav', sizeMb: 6, stemType: 'instrumental' },
    ]);
    const master = resultMasterFile([file('notes.txt', '/m'), file('song.aiff', '/m', 30)]);
    expect(master).toEqual({ name: 'song.aiff', path: '/m/song.aiff', sizeMb: 30 });
    expect(resultPlayerTracks(master, stems)).toEqual([
      { name: 'Original', path: '/m/song.aiff', stemType: 'master', color: '#60a5fa', isMaster: true },
      { name: 'Vocals.wav', path: '/s/Vocals.wav', stemType: 'Vocals', color: '#a3a3a3', isMaster: false },
      { name: 'instrumental.wav', path: '/s/instrumental.wav', stemType: 'instrumental', color: '#818cf8', isMaster: false },
    ]);
    expect(resultPlayerTracks(null, [])).toEqual([]);
  });
});
