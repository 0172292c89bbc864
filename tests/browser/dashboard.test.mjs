import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { text, card, cardNames } from './lib/views.mjs';
import { devPrinter } from './lib/printers.mjs';

const MARKUP_NAME = '<b>Atölye</b> & "1" \'x\'';

async function withDashboard(agentOptions, fn, expectedFailures = []) {
  const agent = await startAgent(agentOptions);
  let panel;
  try {
    panel = await openPanel(agent.url);
    await panel.page.locator('#dash').waitFor();
    await fn(panel.page, agent);
    assert.deepEqual(panel.faults(expectedFailures), []);
    assert.deepEqual(panel.outsideRequests, []);
  } catch (err) {
    err.message += `\n--- agent output ---\n${agent.output}`;
    throw err;
  } finally {
    await panel?.close();
    await agent.close();
  }
}

const printers = [devPrinter(1, 'Ender-3 V3'), devPrinter(2, MARKUP_NAME), devPrinter(3, 'K1 Max', { kind: 'bambu' })];

test('printers of the development file are listed, named as text, and filtered by group', async () => {
  await withDashboard({ network: false, printers }, async (page) => {
    await page.locator('#printers .pcard').nth(2).waitFor();
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0 · 3 yazıcı izleniyor');
    assert.deepEqual(await cardNames(page), [MARKUP_NAME, 'Ender-3 V3', 'K1 Max']);

    const name = card(page, MARKUP_NAME).locator('.p-name');
    assert.equal(await name.textContent(), MARKUP_NAME);
    assert.equal(await name.getAttribute('title'), MARKUP_NAME);
    assert.equal(await name.locator('b').count(), 0, 'the name is not markup');

    // Nothing answers at the printers' addresses: all offline.
    assert.deepEqual(
      [await text(page, '#stPrinting'), await text(page, '#stReady'), await text(page, '#stOffline'), await text(page, '#stGrams')],
      ['0', '0', '3', '0 g']);
    assert.equal(await page.locator('#liveDot.idle').count(), 1, 'the live dot idles when every printer is offline');
    const k1 = card(page, 'K1 Max');
    assert.equal(await text(k1, '.pill'), 'Bağlantı yok');
    assert.equal(await text(k1, '.badge'), 'Bambu');
    assert.equal(await text(k1, '.p-file'), 'İş yok');
    assert.deepEqual(await k1.locator('.p-foot span').allTextContents(), ['127.77.9.3', 'Ulaşılamıyor']);

    for (const [filter, names] of [['printing', []], ['ready', []], ['offline', 3], ['all', 3]]) {
      await page.click(`#tabs [data-filter="${filter}"]`);
      const shown = await cardNames(page);
      if (Array.isArray(names)) {
        assert.deepEqual(shown, names, filter);
        assert.equal(await page.isVisible('#printersEmpty'), true, filter);
        assert.equal(await text(page, '#printersEmptyText'), 'Bu filtrede yazıcı yok.');
      } else {
        assert.equal(shown.length, names, filter);
        assert.equal(await page.isVisible('#printersEmpty'), false, filter);
      }
      assert.equal(await page.getAttribute(`#tabs [data-filter="${filter}"]`, 'aria-pressed'), 'true');
      assert.equal(await page.locator('#tabs [aria-pressed="true"]').count(), 1);
    }
  });
});

test('an empty printer list explains where printers come from', async () => {
  await withDashboard({ network: false, printers: [] }, async (page) => {
    await page.locator('#printersEmpty').waitFor();
    assert.equal(await text(page, '#printersEmptyText'),
      'Hesabınızda Canlı takipte olan Bambu Lab veya Creality yazıcı bulunamadı. Uygulamada yazıcıları Canlı\'ya ekleyin, sonra Yenile\'ye basın.');
    assert.equal(await text(page, '#events'),
      'Henüz olay yok. Baskı bittiğinde, hata olduğunda veya makara değiştiğinde burada görünür.');
    assert.equal(await page.locator('#liveDot.idle').count(), 0);
  });
});

test('the subtitle says the agent is unreachable once it stops, and the dashboard stays', async () => {
  await withDashboard({ network: false, printers }, async (page, agent) => {
    await page.locator('#printers .pcard').nth(2).waitFor();
    await agent.stop();
    await page.locator('#sub', { hasText: 'Vigla\'ye ulaşılamıyor' }).waitFor({ timeout: 9000 });
    assert.equal(await page.isVisible('#dash'), true);
    assert.equal((await cardNames(page)).length, 3);
  }, ['/api/panel']);
});
