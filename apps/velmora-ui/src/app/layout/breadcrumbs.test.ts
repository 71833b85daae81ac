import { buildBreadcrumbs, segmentLabel } from './breadcrumbs';
import { SETTINGS_NAV, TOOLS_NAV, primaryNavigation } from './navigation';

const FULL_NAV = [TOOLS_NAV, SETTINGS_NAV];

describe('buildBreadcrumbs', () => {
  it.each([
    {
      name: 'a tool under a navigation entry',
      url: '/tools/tessel',
      nav: FULL_NAV,
      labels: ['Home', 'VelTools', 'Tessel'],
      routes: ['/', '/tools', '/tools/tessel'],
      icons: ['home', 'construction', undefined],
    },
    {
      name: 'the same address without access names the segment',
      url: '/tools/tessel',
      nav: primaryNavigation(false, false),
      labels: ['Home', 'Tools', 'Tessel'],
      routes: ['/', '/tools', '/tools/tessel'],
      icons: ['home', undefined, undefined],
    },
    {
      name: 'dashes and underscores become words, query dropped',
      url: '/tools/local-stems?x=1#top',
      nav: FULL_NAV,
      labels: ['Home', 'VelTools', 'Local Stems'],
      routes: ['/', '/tools', '/tools/local-stems'],
      icons: ['home', 'construction', undefined],
    },
    {
      name: 'seven segments: first, "...", last four',
      url: '/a/b/c/d/e/f/g',
      nav: FULL_NAV,
      labels: ['Home', '...', 'D', 'E', 'F', 'G'],
      routes: ['/', null, '/a/b/c/d', '/a/b/c/d/e', '/a/b/c/d/e/f', '/a/b/c/d/e/f/g'],
      icons: ['home', undefined, undefined, undefined, undefined, undefined],
    },
    {
      name: 'four segments fit',
      url: '/settings/x/y/z',
      nav: FULL_NAV,
      labels: ['Home', 'Settings', 'X', 'Y', 'Z'],
      routes: ['/', '/settings', '/settings/x', '/settings/x/y', '/settings/x/y/z'],
      icons: ['home', 'settings', undefined, undefined, undefined],
    },
    { name: 'the root', url: '/', nav: FULL_NAV, labels: ['Home'], routes: ['/'], icons: ['home'] },
    {
      name: 'an encoded segment is shown decoded',
      url: '/projects/my%20song',
      nav: FULL_NAV,
      labels: ['Home', 'Projects', 'My song'],
      routes: ['/', '/projects', '/projects/my%20song'],
      icons: ['home', undefined, undefined],
    },
  ])('$name', ({ url, nav, labels, routes, icons }) => {
    const crumbs = buildBreadcrumbs(url, nav);
    expect(crumbs.map((c) => c.label)).toEqual(labels);
    expect(crumbs.map((c) => c.route)).toEqual(routes);
    expect(crumbs.map((c) => c.icon)).toEqual(icons);
  });

  it.each([
    ['local-stems', 'Local Stems'],
    ['my_big-file', 'My Big File'],
    ['--x__', 'X'],
    ['abc', 'Abc'],
  ])('segmentLabel(%j) is %j', (segment, label) => {
    expect(segmentLabel(segment)).toBe(label);
  });
});
