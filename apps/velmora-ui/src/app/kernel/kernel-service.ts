import { Injectable, computed, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { AppManifest, BuildInfo, INITIAL_BUILD_INFO, INITIAL_MANIFEST, buildIdOf } from './build-info';

interface ManifestReply {
  manifest?: AppManifest;
  buildInfo?: BuildInfo;
}

/** Desktop mode, the application's version and its build information. */
@Injectable({ providedIn: 'root' })
export class KernelService {
  private readonly bridge = inject(Bridge);

  private readonly manifestState = signal<AppManifest>(INITIAL_MANIFEST);
  private readonly buildInfoState = signal<BuildInfo>(INITIAL_BUILD_INFO);

  readonly mode = this.bridge.isDesktop ? 'desktop' : 'web';
  readonly isDesktop = signal(this.bridge.isDesktop).asReadonly();
  readonly manifest = this.manifestState.asReadonly();
  readonly buildInfo = this.buildInfoState.asReadonly();
  readonly version = computed(() => this.manifestState().version);
  readonly buildId = computed(() => buildIdOf(this.buildInfoState()));

  /** Resolves once the manifest has been loaded (or the load has failed). */
  readonly loaded: Promise<void> = this.load();

  private async load(): Promise<void> {
    try {
      try {
        const reply = await this.bridge.invoke<ManifestReply>('get_app_manifest');
        if (reply?.manifest) this.manifestState.set(reply.manifest);
        if (reply?.buildInfo) this.buildInfoState.set(reply.buildInfo);
        return;
      } catch {
        console.warn('[KernelService] get_app_manifest failed, falling back to fetching the manifest');
      }
      await Promise.all([this.fetchManifest(), this.fetchBuildInfo()]);
    } catch (e) {
      console.error('Failed to load application manifest:', e);
    }
  }

  private async fetchManifest(): Promise<void> {
    const res = await fetch('/app.manifest.json');
    if (res.ok) this.manifestState.set((await res.json()) as AppManifest);
  }

  private async fetchBuildInfo(): Promise<void> {
    try {
      const res = await fetch('/build.info.json');
      if (res.ok) this.buildInfoState.set((await res.json()) as BuildInfo);
    } catch {
      console.debug('Build info not found, using default (dev)');
    }
  }
}
