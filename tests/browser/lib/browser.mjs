// Opens the panel in Debian's chromium with a fresh profile and records what
// the page must never do: write console errors, throw, or load anything from
// another origin.
import { chromium } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const FAILED_LOAD = 'Failed to load resource';

// beforeLoad(page) runs before the page is opened, for routes a test sets up.
// timezoneId sets the browser's time zone (the machine's by default).
export async function openPanel(baseURL, { width = 1280, height = 900, colorScheme = 'light', timezoneId, beforeLoad } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'vigla-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width, height },
    colorScheme,
    timezoneId,
  });
  context.setDefaultTimeout(10000);
  const origin = new URL(baseURL).origin;
  const consoleErrors = [];
  const outsideRequests = [];
  context.on('request', (req) => {
    if (new URL(req.url()).origin !== origin) outsideRequests.push(req.url());
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push({ text: msg.text(), url: msg.location().url });
  });
  page.on('pageerror', (err) => consoleErrors.push({ text: `uncaught: ${err.message}`, url: '' }));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(baseURL);
  return {
    page,
    outsideRequests,
    // Console errors that the page is to blame for. The browser reports
    // every reply outside the 200 range as a failed load; those of the
    // favicon and of the requests a test makes fail on purpose are expected.
    faults(expectedFailures = []) {
      return consoleErrors
        .filter((e) => {
          if (!e.text.startsWith(FAILED_LOAD) || !e.url) return true;
          const path = new URL(e.url).pathname;
          return path !== '/favicon.ico' && !expectedFailures.includes(path);
        })
        .map((e) => `${e.text} (${e.url})`);
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
