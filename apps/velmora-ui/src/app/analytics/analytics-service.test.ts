import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { Component } from '@angular/core';

import { environment } from '../../environments/environment';
import { APP_ENVIRONMENT } from '../app-environment';
import { AnalyticsService, cleanProperties, getEmailDomain } from './analytics-service';
import { AnalyticsSink } from './analytics-sink';

@Component({ template: '' })
class Blank {}

const NOW = new Date('2026-03-04T05:06:07.089Z');

describe('cleanProperties', () => {
  it.each([
    { name: 'email removed', input: { email: 'a@b.c', artist: 'X' }, expected: { artist: 'X' } },
    {
      name: 'every secret key removed',
      input: { password: 'p', otp: '1', code: 'c', token: 't', email: 'e', keep: 1 },
      expected: { keep: 1 },
    },
    { name: 'nested values are kept as they are', input: { meta: { email: 'a@b.c' } }, expected: { meta: { email: 'a@b.c' } } },
    { name: 'similar keys are kept', input: { email_domain: 'b.c', tokens: 3 }, expected: { email_domain: 'b.c', tokens: 3 } },
    { name: 'no properties', input: undefined, expected: {} },
  ])('$name', ({ input, expected }) => {
    const out = cleanProperties(input, NOW);
    expect(out).toEqual({ ...expected, timestamp: '2026-03-04T05:06:07.089Z' });
  });

  it('does not change the caller\'s object', () => {
    const props = { email: 'a@b.c', artist: 'X' };
    cleanProperties(props, NOW);
    expect(props).toEqual({ email: 'a@b.c', artist: 'X' });
  });
});

describe('getEmailDomain', () => {
  it.each([
    ['ada@example.org', 'example.org'],
    ['no-at-sign', 'unknown'],
    ['', 'unknown'],
    [null, 'unknown'],
  ])('%s -> %s', (email, expected) => {
    expect(getEmailDomain(email)).toBe(expected);
  });
});

describe('AnalyticsService', () => {
  function setUp(enabled: boolean) {
    TestBed.configureTestingModule({
      providers: [
        provideRouter([
          { path: 'old', redirectTo: 'new' },
          { path: 'new', component: Blank },
        ]),
        { provide: APP_ENVIRONMENT, useValue: { ...environment, analytics: { enabled } } },
      ],
    });
    return { analytics: TestBed.inject(AnalyticsService), sink: TestBed.inject(AnalyticsSink) };
  }

  it('records events without the stripped keys and with a timestamp', () => {
    const { analytics, sink } = setUp(true);
    analytics.capture('drive_registered', { drive_label: 'Fast', speed_tier: 'nvme', email: 'x@y.z' });
    const [rec] = sink.records();
    expect(rec).toMatchObject({ kind: 'event', event: 'drive_registered' });
    expect(rec.kind === 'event' && Object.keys(rec.properties).sort()).toEqual(['drive_label', 'speed_tier', 'timestamp']);
  });

  it('records a page view for each completed navigation, with the address after redirects and without its query', async () => {
    const { analytics, sink } = setUp(true);
    analytics.enablePageViewTracking();
    await TestBed.inject(Router).navigateByUrl('/old');
    await TestBed.inject(Router).navigateByUrl('/new?code=one-time-secret#top');
    const views = sink.records().flatMap((r) => (r.kind === 'event' && r.event === 'page_view' ? [r.properties['page_path']] : []));
    expect(views).toEqual(['/new', '/new']);
  });

  it.each([
    { given: '/auth/callback?code=abc', expected: '/auth/callback' },
    { given: '/auth/login?returnUrl=%2Fsettings#x', expected: '/auth/login' },
    { given: '/tools#section', expected: '/tools' },
    { given: '/tools', expected: '/tools' },
    { given: '?code=abc', expected: '/' },
  ])('a page view of $given records $expected', ({ given, expected }) => {
    const { analytics, sink } = setUp(true);
    analytics.capturePageView(given);
    const [rec] = sink.records();
    expect(rec.kind === 'event' && rec.properties['page_path']).toBe(expected);
  });

  it('sends nothing and raises nothing when switched off', async () => {
    const { analytics, sink } = setUp(false);
    expect(analytics.isTracking()).toBe(false);
    analytics.capture('app_session_start', { platform: 'desktop' });
    analytics.capturePageView('/x');
    analytics.identify('u1', { email_domain: 'x' });
    analytics.setUserProperties({ a: 1 });
    analytics.reset();
    analytics.enablePageViewTracking();
    await TestBed.inject(Router).navigateByUrl('/new');
    expect(sink.records()).toEqual([]);
  });
});
