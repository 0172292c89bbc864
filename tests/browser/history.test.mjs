import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { startAgent } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { text } from './lib/views.mjs';
import { devPrinter } from './lib/printers.mjs';
import { seedRuns } from './lib/runs.mjs';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/', import.meta.url));

const ENDER = 'creality:127.77.9.1';
const K1 = 'creality:127.77.9.2';

const RUNS = [
  { printer: ENDER, file: 'benchy.gcode', hoursAgo: 2, outcome: 'finished', seconds: 5400,
    filaments: [{ material: 'PLA', color: '#FF0000', grams: 12.5 }] },
  { printer: ENDER, file: '<b>vazo</b>.gcode', hoursAgo: 5, outcome: 'failed', seconds: 1800,
    filaments: [{ material: 'PETG', color: '#000000', grams: 4 }] },
  { printer: K1, file: '=HYPERLINK("x");kapak.gcode', hoursAgo: 26, outcome: 'cancelled', seconds: 600,
    filaments: [{ material: 'PLA', color: '#FFFFFF', grams: 3 }, { material: 'TPU', color: '#00FF00', grams: 1.5 }] },
  { printer: ENDER, file: 'eski.gcode', hoursAgo: 24 * 12, outcome: 'unknown', seconds: 0, filaments: [] },
];

test('the history lists the runs of the database, filters them, totals them per printer and links the CSV', async () => {
  const agent = await startAgent({ network: false, printers: [devPrinter(1, 'Ender-3 V3'), devPrinter(2, 'K1 Max')] });
  let panel;
  try {
    // The first start made the database; the runs go in while it is stopped.
    await agent.stop();
    seedRuns(join(agent.dataDir, 'vigla.db'), RUNS);
    await agent.restart();

    panel = await openPanel(agent.url);
    const { page } = panel;
    await page.locator('#dash').waitFor();
    await page.click('#viewTabs [data-view="history"]');
    await page.locator('#hRuns tr.h-run').nth(3).waitFor();
    assert.equal(await page.isVisible('#board'), false);

    const rows = async () => page.locator('#hRuns tr.h-run').evaluateAll((trs) => trs.map((tr) =>
      Array.from(tr.cells).map((td) => td.textContent.trim())));
    const all = await rows();
    assert.deepEqual(all.map((r) => [r[0], r[1], r[4], r[5], r[6]]), [
      ['Ender-3 V3', 'benchy.gcode', 'Bitti', '1 sa 30 dk', 'PLA 12.5 g'],
      ['Ender-3 V3', '<b>vazo</b>.gcode', 'Başarısız', '30 dk', 'PETG 4 g'],
      ['K1 Max', '=HYPERLINK("x");kapak.gcode', 'Durduruldu', '10 dk', 'PLA 3 g TPU 1.5 g'],
      ['Ender-3 V3', 'eski.gcode', 'Bilinmiyor', '—', '—'],
    ]);
    assert.equal(await page.locator('#hRuns b').count(), 0, 'a file name is not markup');
    assert.equal(await text(page, '#hCount'), '1–4 / 4');

    // Totals per printer: 7 days hold three of Ender's four runs' span, 30 days all.
    const totals = await page.locator('#hTotals tbody tr').evaluateAll((trs) => trs.map((tr) =>
      Array.from(tr.cells).map((td) => td.textContent.trim())));
    assert.deepEqual(totals, [
      ['Ender-3 V3', '2', '%50', '2 sa', 'PETG 4 g · PLA 12.5 g', '3', '%33', '2 sa', 'PETG 4 g · PLA 12.5 g'],
      ['K1 Max', '1', '%0', '0.2 sa', 'PLA 3 g · TPU 1.5 g', '1', '%0', '0.2 sa', 'PLA 3 g · TPU 1.5 g'],
    ]);

    // Wide tables scroll inside their cards; the page itself never sideways.
    await mkdir(ARTIFACTS, { recursive: true });
    for (const [name, width, height, colorScheme] of [
      ['desktop-light', 1440, 900, 'light'],
      ['desktop-dark', 1440, 900, 'dark'],
      ['phone-light', 390, 844, 'light'],
      ['phone-dark', 390, 844, 'dark'],
    ]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme });
      const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scrollWidth <= width, `${name}: nothing sticks out sideways (${scrollWidth})`);
      await page.screenshot({ path: `${ARTIFACTS}history-${name}.png`, fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });

    // A filter by printer and by days narrows the list and the CSV link with it.
    await page.selectOption('#hPrinter', ENDER);
    await page.selectOption('#hDays', '7');
    await page.locator('#hRuns tr.h-run').nth(2).waitFor({ state: 'detached' });
    assert.deepEqual((await rows()).map((r) => r[1]), ['benchy.gcode', '<b>vazo</b>.gcode']);
    assert.equal(await page.getAttribute('#hCsv', 'href'), `/api/history.csv?printer=${encodeURIComponent(ENDER)}&days=7`);

    await page.selectOption('#hPrinter', '');
    await page.selectOption('#hOutcome', 'cancelled');
    await page.locator('#hRuns tr.h-run').nth(1).waitFor({ state: 'detached' });
    assert.deepEqual((await rows()).map((r) => r[4]), ['Durduruldu']);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hCsv')]);
    assert.equal(download.suggestedFilename(), 'vigla-gecmis.csv');
    const csv = await readFile(await download.path(), 'utf8');
    const lines = csv.split('\r\n');
    assert.equal(lines[0], '\uFEFFYazıcı;Dosya;Başlangıç;Bitiş;Sonuç;Süre (saat);Gram;Filamentler');
    assert.match(lines[1], /^K1 Max;"'=HYPERLINK\(""x""\);kapak\.gcode";\d{4}-\d\d-\d\d \d\d:\d\d;\d{4}-\d\d-\d\d \d\d:\d\d;Durduruldu;0,17;4,5;PLA 3,0 g, TPU 1,5 g$/);
    assert.deepEqual(lines.slice(2), ['']);

    await page.click('#viewTabs [data-view="board"]');
    assert.equal(await page.isVisible('#history'), false);
    assert.equal(await page.isVisible('#printers'), true);

    assert.deepEqual(panel.faults(), []);
    assert.deepEqual(panel.outsideRequests, []);
  } catch (err) {
    err.message += `\n--- agent output ---\n${agent.output}`;
    throw err;
  } finally {
    await panel?.close();
    await agent.close();
  }
});
