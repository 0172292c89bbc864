// The project's simulated printer farm (vigla-farm): Bambu Lab printers
// behind a real mosquitto broker set up like the printers' own (TLS, user
// bblp, the access code as password), each on a loopback address of its own.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD_DIR } from './agent.mjs';

const FARM_BIN = join(BUILD_DIR, 'tools/farm/vigla-farm');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Idle Bambu printers from `firstAddress` on; resolves with the printer
// documents of the farm's printers file once every printer listens.
export async function startBambuFarm(count, firstAddress) {
  const dir = await mkdtemp(join(tmpdir(), 'vigla-farm-'));
  const file = join(dir, 'printers.json');
  const child = spawn(FARM_BIN, ['--bambu', String(count), '--creality', '0', '--no-play', '--no-ftp',
    '--first-bambu', firstAddress, '--printers-file', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exit = new Promise((resolve) => child.on('exit', resolve));
  let printers = null;
  for (let i = 0; i < 300 && printers === null; i++) {
    if (child.exitCode !== null) throw new Error(`vigla-farm ended (${child.exitCode}):\n${output}`);
    try {
      printers = JSON.parse(await readFile(file, 'utf8'));
    } catch {
      await sleep(100);
    }
  }
  if (printers === null) throw new Error(`vigla-farm wrote no printers file within 30 s:\n${output}`);
  return {
    printers,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exit;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}
