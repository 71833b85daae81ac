// The stand-in page: shows what the application reports about itself.
const bridge = window.__VELMORA__;
const show = (id, text) => { document.getElementById(id).textContent = text; };

if (bridge) {
  bridge.invoke('get_app_manifest').then(
    (m) => {
      show('version', m.manifest.version);
      show('build', `${m.buildInfo.commitShort} (${m.buildInfo.environment})`);
    },
    (e) => show('version', String(e)));
  bridge.listen('deep-link://new-url', (e) => show('link', e.payload.join(', ')));
  bridge.invoke('plugin:deep-link|get_current').then((urls) => { if (urls) show('link', urls.join(', ')); });
}
