import { chooseRecordingFormat, microphonesOf } from './audio-recorder';

describe('recorder choices', () => {
  it.each([
    [['audio/webm;codecs=opus', 'audio/mp4'], 'audio/webm;codecs=opus'],
    [['audio/ogg;codecs=opus', 'audio/mp4'], 'audio/ogg;codecs=opus'],
    [['audio/mp4'], 'audio/mp4'],
    [[], 'audio/webm'],
  ])('supported %j → %s', (supported, chosen) => {
    expect(chooseRecordingFormat((t) => supported.includes(t))).toBe(chosen);
  });

  const device = (deviceId: string, label: string, kind = 'audioinput') => ({ deviceId, label, kind, groupId: '' }) as MediaDeviceInfo;
  it.each([
    { name: 'before permission: one placeholder input, no microphone', devices: [device('', '')], mics: [] },
    {
      name: 'a "default" entry is the default; unnamed inputs are numbered',
      devices: [device('a', 'USB Mic'), device('default', 'Default'), device('c', ''), device('v', 'Camera', 'videoinput')],
      mics: [
        { deviceId: 'a', label: 'USB Mic', isDefault: false },
        { deviceId: 'default', label: 'Default', isDefault: true },
        { deviceId: 'c', label: 'Microphone 3', isDefault: false },
      ],
    },
    { name: 'else the first', devices: [device('a', ''), device('b', 'B')], mics: [{ deviceId: 'a', label: 'Microphone 1', isDefault: true }, { deviceId: 'b', label: 'B', isDefault: false }] },
  ])('$name', ({ devices, mics }) => {
    expect(microphonesOf(devices)).toEqual(mics);
  });
});
