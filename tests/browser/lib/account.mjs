// The account's services on loopback for one test file: the Firebase Auth
// emulator (firebase-tools from tests/emulators) and our Firestore emulator
// (tools/firestore_emulator.py), with one user and the printers of that user.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const FIREBASE = join(ROOT, 'tests/emulators/node_modules/.bin/firebase');
// The emulators take any key; the agent is given it through its environment.
const API_KEY = 'emulator-test-key';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function collect(child) {
  const out = { text: '' };
  child.stdout?.on('data', (d) => { out.text += d; });
  child.stderr?.on('data', (d) => { out.text += d; });
  return out;
}

async function startAuthEmulator(dir, projectId) {
  const port = await freePort();
  const config = join(dir, 'firebase.json');
  await writeFile(config, JSON.stringify({
    emulators: {
      auth: { host: '127.0.0.1', port },
      hub: { host: '127.0.0.1', port: await freePort() },
      logging: { host: '127.0.0.1', port: await freePort() },
      ui: { enabled: false },
      singleProjectMode: true,
    },
  }));
  const child = spawn(process.execPath, [FIREBASE, 'emulators:start', '--only', 'auth', '--project', projectId,
    '--config', config], {
    cwd: dir,
    env: { ...process.env, TMPDIR: dir, NO_UPDATE_NOTIFIER: '1', CI: 'true' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = collect(child);
  const host = `127.0.0.1:${port}`;
  const deadline = Date.now() + 90000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the Auth emulator ended:\n${out.text}`);
    try {
      await fetch(`http://${host}/`);
      return { child, host };
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the Auth emulator did not start within 90 s:\n${out.text}`);
    }
    await sleep(200);
  }
}

async function startFirestoreEmulator(projectId, authHost) {
  const child = spawn('/usr/bin/python3', [join(ROOT, 'tools/firestore_emulator.py'), '--port', '0',
    '--project', projectId, '--auth-emulator', authHost], { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const lines = createInterface({ input: child.stdout });
  const prefix = 'Firestore emulator listening on ';
  for await (const line of lines) {
    if (line.startsWith(prefix)) return { child, host: line.slice(prefix.length) };
  }
  throw new Error(`the Firestore emulator did not start:\n${errors}`);
}

// A plain JSON value in the document store's typed form.
function typed(value) {
  if (typeof value === 'string') return { stringValue: value };
  if (typeof value === 'boolean') return { booleanValue: value };
  if (Number.isInteger(value)) return { integerValue: String(value) };
  if (typeof value === 'number') return { doubleValue: value };
  if (Array.isArray(value)) return { arrayValue: { values: value.map(typed) } };
  if (value === null) return { nullValue: null };
  return { mapValue: { fields: Object.fromEntries(Object.entries(value).map(([k, v]) => [k, typed(v)])) } };
}

async function post(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await res.json();
  if (!res.ok) throw new Error(`${url}: ${res.status} ${JSON.stringify(reply)}`);
  return reply;
}

export async function startAccount({ email, password, printers = [] }) {
  const dir = await mkdtemp(join(tmpdir(), 'vigla-account-'));
  const projectId = `demo-vigla-${process.pid}`;
  const started = [];
  try {
    const auth = await startAuthEmulator(dir, projectId);
    started.push(auth.child);
    const store = await startFirestoreEmulator(projectId, auth.host);
    started.push(store.child);

    const user = await post(`http://${auth.host}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=${API_KEY}`,
      { email, password, returnSecureToken: true });
    await post(`http://${store.host}/_emulator/documents`, {
      documents: printers.map((p) => ({ path: ['users', user.localId, 'printers', p.id], fields: typed(p).mapValue.fields })),
    });

    return {
      // What the agent needs to use these services instead of the real ones.
      env: {
        VIGLA_FIREBASE_API_KEY: API_KEY,
        VIGLA_FIREBASE_PROJECT_ID: projectId,
        FIREBASE_AUTH_EMULATOR_HOST: auth.host,
        FIRESTORE_EMULATOR_HOST: store.host,
      },
      async close() {
        for (const child of started) child.kill('SIGTERM');
        await rm(dir, { recursive: true, force: true });
      },
    };
  } catch (err) {
    for (const child of started) child.kill('SIGKILL');
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}
