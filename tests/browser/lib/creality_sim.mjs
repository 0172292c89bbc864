// Simulated Creality printers (the project's creality-sim) on loopback
// addresses of their own, each on the printers' port 9999 where the agent
// looks for them. Tests script their state with push().
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { BUILD_DIR } from './agent.mjs';

const SIM_BIN = join(BUILD_DIR, 'tools/creality_sim/creality-sim');

export async function startCrealitySim(addresses) {
  const args = ['--heart-beat', '0'];
  for (const address of addresses) args.push('--listen', `${address}:9999`);
  const child = spawn(SIM_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const exit = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`creality-sim did not listen within 10 s:\n${output}`)), 10000);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`creality-sim ended (${code}):\n${output}`)); });
    child.stdout.on('data', (d) => {
      output += d;
      if ((output.match(/^printer \d+ ws:/gm) || []).length === addresses.length) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  return {
    // Sends a state change from printer `index` (its place in `addresses`).
    push(index, state) {
      child.stdin.write(`${index} push ${JSON.stringify(state)}\n`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exit;
      }
    },
  };
}
