import { TestBed } from '@angular/core/testing';

import { FakeBridge, rejectWith } from '../testing/fake-bridge';
import { UNSET_API_URL } from '../environments/environment';
import { APP_ENVIRONMENT } from './app-environment';
import { SERVICE_ADDRESSES_COMMAND, ServiceAddresses } from './service-addresses';

describe('ServiceAddresses', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it.each([
    {
      name: 'both set',
      reply: () => ({ apiUrl: 'https://api.example.org', identityUrl: 'https://id.example.org/' }),
      apiUrl: 'https://api.example.org',
      identityUrl: 'https://id.example.org',
    },
    {
      name: 'loopback addresses of a test setting',
      reply: () => ({ apiUrl: 'http://127.0.0.1:4100', identityUrl: 'http://127.0.0.1:4200/id' }),
      apiUrl: 'http://127.0.0.1:4100',
      identityUrl: 'http://127.0.0.1:4200/id',
    },
    { name: 'both unset', reply: () => ({ apiUrl: null, identityUrl: null }), apiUrl: UNSET_API_URL, identityUrl: null },
    {
      name: 'not addresses the page may open',
      reply: () => ({ apiUrl: 'javascript:alert(1)', identityUrl: 'file:///etc/passwd' }),
      apiUrl: UNSET_API_URL,
      identityUrl: null,
    },
    { name: 'not an object', reply: () => 'https://id.example.org', apiUrl: UNSET_API_URL, identityUrl: null },
    { name: 'an application without the command', reply: rejectWith('Command get_service_addresses not found'), apiUrl: UNSET_API_URL, identityUrl: null },
  ])('$name', async ({ reply, apiUrl, identityUrl }) => {
    const bridge = new FakeBridge({ [SERVICE_ADDRESSES_COMMAND]: reply }).install();
    const env = TestBed.inject(APP_ENVIRONMENT);
    expect(env.identityUrl).toBeNull();
    await TestBed.inject(ServiceAddresses).load();
    expect(bridge.count(SERVICE_ADDRESSES_COMMAND)).toBe(1);
    expect(env.apiUrl).toBe(apiUrl);
    expect(env.identityUrl).toBe(identityUrl);
  });
});
