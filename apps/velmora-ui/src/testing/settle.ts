import { ComponentFixture } from '@angular/core/testing';

import { flushPromises } from './fake-bridge';

/** Lets pending command replies arrive, then renders the fixture. */
export async function settle(fixture: ComponentFixture<unknown>, rounds = 40): Promise<void> {
  await flushPromises(rounds);
  fixture.detectChanges();
  await flushPromises(10);
  fixture.detectChanges();
}
