import { isDevModeRole } from '../settings/dev-mode-service';
import { desktopDock, primaryNavigation, visibleDockItems } from './navigation';

const ENV = { identityUrl: 'https://id.test.example', staffUrl: 'https://staff.test.example' };

describe('navigation by role and access', () => {
  it.each([
    { role: 'superadmin', dock: ['identity', 'staff'], eligible: true },
    { role: 'admin', dock: ['identity', 'staff'], eligible: true },
    { role: 'support', dock: ['identity'], eligible: false },
    { role: 'user', dock: ['identity'], eligible: false },
    { role: 'Admin', dock: ['identity'], eligible: false },
    { role: null, dock: ['identity'], eligible: false },
  ])('role $role', ({ role, dock, eligible }) => {
    expect(visibleDockItems(desktopDock(ENV), isDevModeRole(role)).map((i) => i.id)).toEqual(dock);
    expect(isDevModeRole(role)).toBe(eligible);
  });

  it('the dock items open the identity and staff sites', () => {
    expect(desktopDock(ENV).map((i) => [i.id, i.url, i.provider])).toEqual([
      ['identity', 'https://id.test.example', 'image'],
      ['staff', 'https://staff.test.example', 'phosphor'],
    ]);
  });

  it('an address the deployment does not name hides its item', () => {
    expect(visibleDockItems(desktopDock({ identityUrl: null, staffUrl: ENV.staffUrl }), true).map((i) => i.id)).toEqual(['staff']);
  });

  it.each([
    { velmora: false, tools: false, labels: [] },
    { velmora: false, tools: true, labels: [] },
    { velmora: true, tools: false, labels: ['Settings'] },
    { velmora: true, tools: true, labels: ['VelTools', 'Settings'] },
  ])('velmora access $velmora, tools access $tools', ({ velmora, tools, labels }) => {
    expect(primaryNavigation(velmora, tools).map((i) => i.label)).toEqual(labels);
  });
});
