// Runs the real sparvel-vigla executable for one test: its own data
// directory, a free panel port, and optionally a development printers file
// in place of the account.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The header every POST to the panel carries, as the agent defines it.
const markerSource = readFileSync(fileURLToPath(new URL('../../../src/panel/request_marker.h', import.meta.url)), 'utf8');
export const MARKER = {
  header: /kRequestMarkerHeader\[\] = "([^"]+)"/.exec(markerSource)[1],
  value: /kRequestMarkerValue\[\] = "([^"]*)"/.exec(markerSource)[1],
};

// The build under test: VIGLA_BUILD_DIR, or the optimised build of this tree.
export const BUILD_DIR = process.env.VIGLA_BUILD_DIR || fileURLToPath(new URL('../../../build/', import.meta.url));
const AGENT_BIN = join(BUILD_DIR, 'src/app/sparvel-vigla');

// Network mode needs a panel host that is not one of the loopback names;
// another address of the loopback range keeps the tests on this machine.
export const NETWORK_HOST = '127.0.0.2';
export const LOCAL_HOST = '127.0.0.1';

function bindable(host, port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(0));
    srv.listen(port, host, () => {
      const bound = srv.address().port;
      srv.close(() => resolve(bound));
    });
  });
}

// A port free on the panel host and on 127.0.0.1 too, where the agent first
// looks for another agent of its own before it serves.
async function freePort(host) {
  for (let i = 0; i < 20; i++) {
    const port = await bindable(host, 0);
    if (port && (host === LOCAL_HOST || (await bindable(LOCAL_HOST, port)))) return port;
  }
  throw new Error(`no free port on ${host}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startAgent({ network = true, printers = null, env = {} } = {}) {
  const host = network ? NETWORK_HOST : LOCAL_HOST;
  const dataDir = await mkdtemp(join(tmpdir(), 'vigla-panel-'));
  const port = await freePort(host);
  await writeFile(join(dataDir, 'settings.json'), JSON.stringify({ panelHost: host, panelPort: port }));
  const childEnv = { ...process.env, VIGLA_DATA_DIR: dataDir, ...env };
  delete childEnv.VIGLA_DEV_PRINTERS_JSON;
  if (printers) {
    const file = join(dataDir, 'dev-printers.json');
    await writeFile(file, JSON.stringify(printers));
    childEnv.VIGLA_DEV_PRINTERS_JSON = file;
  }

  // One run of the executable on this data directory, serving once this returns.
  async function run() {
    const child = spawn(AGENT_BIN, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    const started = { child, exited: null };
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    started.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
      started.exited = { code, signal };
      resolve();
    }));
    child.on('error', (err) => { output += `\n${err.message}`; });

    const deadline = Date.now() + 15000;
    for (;;) {
      if (started.exited) throw new Error(`the agent ended (${JSON.stringify(started.exited)}) before serving its panel:\n${output}`);
      try {
        const res = await fetch(`${url}api/panel`);
        if (res.ok) break;
      } catch { /* not listening yet */ }
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        throw new Error(`the agent did not serve its panel at ${url} within 15 s:\n${output}`);
      }
      await sleep(50);
    }
    return started;
  }

  let output = '';
  const url = `http://${host}:${port}/`;
  let current = await run();
  const settings = JSON.parse(await readFile(join(dataDir, 'settings.json'), 'utf8'));

  return {
    url,
    dataDir,
    setupCode: settings.setupCode || '',
    get output() { return output; },
    // Ends the agent and waits until it is gone.
    async stop() {
      if (!current.exited) {
        current.child.kill('SIGTERM');
        const killer = setTimeout(() => current.child.kill('SIGKILL'), 5000);
        await current.exit;
        clearTimeout(killer);
      }
    },
    // Starts the executable again on the same data directory and port.
    async restart() {
      await this.stop();
      current = await run();
    },
    async close() {
      await this.stop();
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}
