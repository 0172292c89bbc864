import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { text, card, cardNames, computed } from './lib/views.mjs';
import { startCrealitySim } from './lib/creality_sim.mjs';
import { devPrinter } from './lib/printers.mjs';
import { startBambuFarm } from './lib/farm.mjs';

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
    // A fresh agent has no filament of ended jobs to chart.
    assert.equal(await text(page, '#chart'), 'Son 14 günde biten işte filament yok.');
    assert.equal(await text(page, '#chartTotal'), '');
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

test('live Creality printers show progress, remaining time and grams, then the finished job and its event', async () => {
  const live = [devPrinter(11, 'K1 Max'), devPrinter(12, 'K1C'), devPrinter(13, 'Ender-3 V3')];
  const sim = await startCrealitySim([live[0].ipAddress, live[1].ipAddress]);
  try {
    await withDashboard({ network: false, printers: live }, async (page) => {
      // 41.3 m and 4.14 m of 1.75 mm filament at 1.24 g/cm³: 123.2 g and 12.3 g.
      sim.push(0, { state: 1, printProgress: 46, printLeftTime: 7500, usedMaterialLength: 41300,
        printFileName: '/usr/data/printer_data/gcodes/kapak.gcode' });
      sim.push(1, { state: 1, printProgress: 9.6, printLeftTime: 2700, usedMaterialLength: 4140,
        printFileName: '/usr/data/printer_data/gcodes/braket.gcode' });
      await page.locator('#stPrinting', { hasText: '2' }).waitFor();

      const k1max = card(page, 'K1 Max');
      await k1max.locator('.fil', { hasText: '123 g' }).waitFor();
      assert.equal(await text(k1max, '.pill'), 'Baskıda');
      assert.equal(await text(k1max, '.p-file'), 'kapak.gcode');
      // The finish as a clock time of the real clock (rendering.test.mjs stops the clock to check the figures).
      const k1maxProgress = await k1max.locator('.p-prog span').allTextContents();
      assert.equal(k1maxProgress[0], '%46');
      assert.match(k1maxProgress[1], /^Kalan 2 sa 5 dk · bitiş (yarın )?\d\d:\d\d$/);
      assert.equal(await computed(k1max.locator('.bar i'), 'backgroundColor'), 'rgb(30, 111, 232)');
      assert.match(await computed(k1max.locator('.fil-dot'), 'backgroundImage'), /^conic-gradient/);
      assert.deepEqual(await k1max.locator('.p-foot span').allTextContents(), ['127.77.9.11', 'Güncellendi az önce']);
      const k1c = card(page, 'K1C');
      await k1c.locator('.fil', { hasText: '12.3 g' }).waitFor();
      assert.match((await k1c.locator('.p-prog span').allTextContents()).join('|'), /^%10\|Kalan 45 dk · bitiş (yarın )?\d\d:\d\d$/);
      assert.deepEqual(
        [await text(page, '#stPrinting'), await text(page, '#stReady'), await text(page, '#stOffline'), await text(page, '#stGrams')],
        ['2', '0', '1', '136 g']);
      assert.equal(await page.locator('#liveDot.idle').count(), 0);
      await page.click('#tabs [data-filter="printing"]');
      assert.deepEqual(await cardNames(page), ['K1 Max', 'K1C']);
      await page.click('#tabs [data-filter="all"]');

      sim.push(0, { state: 2, printProgress: 100 });
      await k1max.locator('.pill', { hasText: 'Bitti' }).waitFor();
      assert.deepEqual(await k1max.locator('.p-prog span').allTextContents(), ['%100', 'Tamamlandı']);
      assert.equal(await computed(k1max.locator('.bar i'), 'backgroundColor'), 'rgb(21, 163, 74)');
      const event = page.locator('#events .ev').first();
      await event.waitFor();
      assert.equal(await text(event, 'b'), 'Baskı bitti — K1 Max');
      assert.equal(await text(event, '.ev-meta'), 'kapak.gcode · 123 g · az önce');
      assert.equal(await event.locator('.ev-ico').getAttribute('class'), 'ev-ico tone-success');
      assert.equal(await text(page, '#stGrams'), '12.3 g');

      // The agent adds the finished job's grams to its day, the last of the chart.
      await page.locator('#chartTotal', { hasText: '14 günde 123 g' }).waitFor({ timeout: 30000 });
      const bars = page.locator('#chart rect.c-bar');
      assert.equal(await bars.count(), 14);
      assert.match(await bars.nth(13).locator('title').textContent(), /^\d{1,2} \S+: 123 g$/);
      assert.equal(await bars.nth(13).getAttribute('class'), 'c-bar today');
      assert.equal(await text(event, '.ev-meta'), 'kapak.gcode · 123 g · az önce');
      await page.selectOption('#evPrinter', 'K1C');
      assert.equal(await text(page, '#events'), 'Bu filtrede olay yok.');
      await page.selectOption('#evPrinter', 'K1 Max');
      assert.equal(await page.locator('#events .ev').count(), 1);
    });
  } finally {
    await sim.stop();
  }
});

test('a cancelled and a failed Creality job stand apart from finished ones, with temperatures and layers on the cards', async () => {
  const live = [devPrinter(21, 'K1 İptal'), devPrinter(22, 'K1C Arıza')];
  const sim = await startCrealitySim(live.map((p) => p.ipAddress));
  try {
    await withDashboard({ network: false, printers: live }, async (page) => {
      sim.push(0, { state: 1, printProgress: 30, printLeftTime: 3600, nozzleTemp: 219.96, bedTemp0: 60, layer: 12,
        TotalLayer: 230, printFileName: '/usr/data/printer_data/gcodes/kutu.gcode' });
      // As the K1 SE sends its figures: numbers as texts.
      sim.push(1, { state: 1, printProgress: 10, nozzleTemp: '205.04', bedTemp0: '55.5',
        printFileName: '/usr/data/printer_data/gcodes/vida.gcode' });
      const cancelled = card(page, 'K1 İptal');
      const failed = card(page, 'K1C Arıza');
      await cancelled.locator('.p-meta span', { hasText: 'Katman 12 / 230' }).waitFor({ timeout: 30000 });
      assert.deepEqual(await cancelled.locator('.p-meta span').allTextContents(),
        ['Nozül 220.0 °C', 'Tabla 60.0 °C', 'Katman 12 / 230']);
      // No total of layers: no layer line.
      await failed.locator('.p-meta span', { hasText: 'Tabla 55.5 °C' }).waitFor({ timeout: 30000 });
      assert.deepEqual(await failed.locator('.p-meta span').allTextContents(), ['Nozül 205.0 °C', 'Tabla 55.5 °C']);

      // A cancel goes through stopping to stopped; an error code ends the other job.
      sim.push(0, { state: 7 });
      sim.push(0, { state: 4 });
      sim.push(1, { state: 0, err: { errcode: 2002, key: 1, value: '' } });
      await page.locator('#stTrouble', { hasText: '2' }).waitFor({ timeout: 30000 });
      assert.equal(await text(cancelled, '.pill'), 'Durduruldu');
      assert.equal(await computed(cancelled.locator('.pill'), 'color'), 'rgb(217, 119, 6)');
      assert.equal(await text(failed, '.pill'), 'Hata');
      assert.deepEqual(
        [await text(page, '#stPrinting'), await text(page, '#stReady'), await text(page, '#stTrouble'), await text(page, '#stOffline')],
        ['0', '0', '2', '0']);
      await page.click('#tabs [data-filter="trouble"]');
      assert.deepEqual(await cardNames(page), ['K1 İptal', 'K1C Arıza']);
      await page.click('#tabs [data-filter="ready"]');
      assert.deepEqual(await cardNames(page), []);
      await page.click('#tabs [data-filter="all"]');
      // The raw code stays; a code the agent has no description for gets none.
      const error = page.locator('#events .ev', { hasText: 'Hata kodu 2002' });
      await error.waitFor({ timeout: 30000 });
      assert.equal(await text(error, 'b'), 'Baskı hata verdi — K1C Arıza');
      assert.equal(await error.locator('.ev-code').count(), 0);

      // The next job ends the stopped state.
      sim.push(0, { state: 1, printProgress: 1 });
      await cancelled.locator('.pill', { hasText: 'Baskıda' }).waitFor({ timeout: 30000 });
      assert.equal(await text(page, '#stTrouble'), '1');
    });
  } finally {
    await sim.stop();
  }
});

// A typo in the access code must not look like a network fault.
test('a printer whose broker refuses its access code says so, apart from one at an address where nothing answers', async () => {
  const farm = await startBambuFarm(1, '127.77.8.1');
  try {
    const refused = { ...farm.printers[0], customName: 'X1C Yanlış kod', accessCode: '00000000' };
    const dead = devPrinter(40, 'P1S Kapalı', { kind: 'bambu' });
    await withDashboard({ network: false, printers: [refused, dead] }, async (page, agent) => {
      const wrong = card(page, 'X1C Yanlış kod');
      await wrong.locator('.p-why', { hasText: 'Erişim kodu reddedildi' }).waitFor({ timeout: 30000 });
      assert.equal(await text(wrong, '.p-why'), 'Erişim kodu reddedildi — yazıcının LAN erişim kodunu kontrol edin');
      const closed = card(page, 'P1S Kapalı');
      await closed.locator('.p-why', { hasText: 'reddetti' }).waitFor({ timeout: 30000 });
      assert.equal(await text(closed, '.p-why'),
        'Yazıcı bağlantıyı reddetti — adresi ve yazıcının yerel ağ (LAN) erişimini kontrol edin');
      for (const c of [wrong, closed]) {
        assert.equal(await text(c, '.pill'), 'Bağlantı yok');
        assert.equal(await c.getAttribute('class'), 'card pcard attn alarm');
      }
      const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
      assert.deepEqual(status.printers.map((p) => [p.name, p.offlineReason]),
        [['P1S Kapalı', 'connection_refused'], ['X1C Yanlış kod', 'access_code_refused']]);
      // The log tells why, once per printer.
      assert.match(agent.output, /Yazıcıya bağlanılamıyor \(X1C Yanlış kod\): Erişim kodu reddedildi/);
      assert.match(agent.output, /Yazıcıya bağlanılamıyor \(P1S Kapalı\): Yazıcı bağlantıyı reddetti/);
    });
  } finally {
    await farm.stop();
  }
});

test('with a development file, "Yenile" and "Çıkış" say what they did', async () => {
  await withDashboard({ network: false, printers }, async (page) => {
    await page.locator('#printers .pcard').nth(2).waitFor();
    await page.click('#btnReload');
    assert.equal(await text(page, '#btnReload'), 'Yenileniyor…');
    await page.locator('#toast', { hasText: 'Yazıcı listesi yenilendi: 3 yazıcı.' }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '#btnReload'), 'Yenile');
    assert.equal(await page.isEnabled('#btnReload'), true);
    await page.click('#btnLogout');
    await page.locator('#toast', { hasText: 'Hesap oturumu kapatıldı.' }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '#toast'),
      'Hesap oturumu kapatıldı. Yazıcılar geliştirme dosyasından izlenmeye devam ediyor.');
    assert.equal(await page.isVisible('#dash'), true);
  });
});
