// Serves the stand-ins of the maker's services on 127.0.0.1 until it is
// ended (SIGTERM or SIGINT). Prints the settings
// that point the application at them, one VAR=value line each, then "READY".
//
// Usage: node scripts/stand-ins/serve.mjs --models DIR [--state FILE] [--port N] [--program PATH]
//   DIR holds one "<model name>.quib" per model the registry offers, and
//   models.json: [{name, id, file_name}] of the application's manifest, so
//   that the download road without a signed-in user finds the same file.
//   FILE keeps the port and the issued tokens (as digests, mode 0600) across
//   restarts, so a restart keeps the user signed in. PATH is the command the
//   sign-in page tells to run by hand (default "velmora").
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { startStandIns } from '../../apps/velmora-ui/e2e/support/stand-ins.mjs';

const { values } = parseArgs({
  options: {
    models: { type: 'string' },
    state: { type: 'string' },
    port: { type: 'string', default: '0' },
    program: { type: 'string', default: 'velmora' },
  },
});
if (!values.models) {
  console.error('usage: serve.mjs --models DIR [--state FILE] [--port N] [--program PATH]');
  process.exit(2);
}

const models = {};
for (const name of readdirSync(values.models)) {
  if (name.endsWith('.quib')) models[name.slice(0, -'.quib'.length)] = join(values.models, name);
}
const index = join(values.models, 'models.json');
const direct = existsSync(index) ? JSON.parse(readFileSync(index, 'utf8')) : [];

const standIns = await startStandIns({
  port: Number(values.port),
  models,
  direct,
  stateFile: values.state ?? null,
  program: values.program,
  log: (line) => console.error(`stand-ins: ${line}`),
});
console.log(`VELMORA_API_BASE_URL=${standIns.apiUrl}`);
console.log(`VELMORA_IDENTITY_URL=${standIns.identityUrl}`);
console.log(`VELMORA_MODEL_BASE_URL=${standIns.modelBaseUrl}`);
console.log('READY');

const stop = async () => {
  await standIns.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
