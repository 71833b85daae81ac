import { detailProgress } from './project-detail';
import { tabOfFragment } from './project-detail-store';
import { masterSearchText } from './project-master-links';
import { startStep } from './project-create';
import { artTypeIcon, artTypeLabel, formatSlug, isValidTitle, phaseProgress, phasesOf, progressClass } from './art-types';

describe('art-type tables', () => {
  it.each([
    ['mixing_mastering', 'Mixing Mastering'],
    ['released', 'Released'],
    ['original_screenplay', 'Original Screenplay'],
    ['', ''],
    [null, ''],
  ])('slug %j reads %j', (slug, text) => {
    expect(formatSlug(slug)).toBe(text);
  });

  it.each([
    { type: 'music', phase: 'released', progress: 100, cls: 'phase-complete', detail: 100 },
    { type: 'music', phase: 'production', progress: 43, cls: 'phase-mid', detail: 43 },
    { type: 'music', phase: 'ideation', progress: 14, cls: 'phase-early', detail: 14 },
    { type: 'photo', phase: 'publishing', progress: 80, cls: 'phase-late', detail: 80 },
    { type: 'music', phase: 'shooting', progress: 0, cls: 'phase-early', detail: 0 },
    { type: 'podcast', phase: 'ideation', progress: 0, cls: 'phase-early', detail: 0 },
    { type: 'video', phase: null, progress: 0, cls: 'phase-early', detail: 0 },
  ])('$type in $phase: $progress % $cls', ({ type, phase, progress, cls, detail }) => {
    expect(phaseProgress(type, phase)).toBe(progress);
    expect(progressClass(phaseProgress(type, phase))).toBe(cls);
    expect(detailProgress(type, phase)).toBe(detail);
  });

  it.each([
    ['music', 'Music', 'music_note', 7],
    ['photo', 'Photo', 'photo_camera', 5],
    ['feature_film', 'Feature Film', 'movie', 7],
    ['podcast', 'Unknown', 'folder', 0],
  ])('type %s: label %s, icon %s, %i phases', (type, label, icon, phases) => {
    expect([artTypeLabel(type), artTypeIcon(type), phasesOf(type).length]).toEqual([label, icon, phases]);
  });

  it.each([
    ['', false],
    ['   ', false],
    [' a ', true],
    ['x'.repeat(255), true],
    ['x'.repeat(256), false],
    [`  ${'x'.repeat(255)}  `, true],
  ])('title of %j characters is valid: %s', (title, valid) => {
    expect(isValidTitle(title)).toBe(valid);
  });

  it.each([
    ['music', 1],
    ['digital_art', 1],
    ['podcast', 0],
    ['', 0],
    [null, 0],
  ])('artType query %j opens step %i', (type, step) => {
    expect(startStep(type)).toBe(step);
  });

  it.each([
    ['tasks', 'tasks'],
    ['sub-projects', 'sub-projects'],
    ['Tasks', null],
    ['', null],
    [null, null],
  ])('fragment %j selects tab %j', (fragment, tab) => {
    expect(tabOfFragment(fragment)).toBe(tab);
  });

  it.each([
    ['a', null],
    [' a ', null],
    ['ab', 'ab'],
    ['  ab ', 'ab'],
  ])('master search %j sends %j', (text, sent) => {
    expect(masterSearchText(text)).toBe(sent);
  });
});
