// How the dashboard draws printer states that need live printers: the real
// agent serves the page and its panel state, and the status reply is a
// farm in every state the page distinguishes. The browser's clock stands
// still at NOW in Istanbul's time (UTC+3 all year), so that clock times and
// dates on the page are known.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { startAgent } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { text, card, computed } from './lib/views.mjs';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/', import.meta.url));

// 2026-12-14 16:30:00 in Istanbul.
const NOW = Date.parse('2026-12-14T13:30:00Z') / 1000;
const ZONE = 'Europe/Istanbul';
const at = (iso) => Date.parse(iso) / 1000;

const FILAMENT_DAYS = [0, 12.5, 0, 0, 80, 0, 240, 0, 0, 0, 33.3, 0, 120, 60.4]
  .map((grams, i) => ({ day: `2026-12-${String(i + 1).padStart(2, '0')}`, grams }));

function farmStatus() {
  const now = NOW;
  return {
    version: '0.4.0', signedIn: true, email: 'ayse@example.com',
    printers: [
      { name: 'A1 Atölye', kind: 'Bambu', status: 'printing', progress: 45.6, file: 'kapak_v3.gcode.3mf',
        remainingMinutes: 125, ip: '127.77.9.20', lastSeen: now - 5, grams: 135.8, usedGrams: 62.1, colors: [],
        attention: 'HMS 0700_2000_0002_0001',
        nozzleTemp: 219.96, bedTemp: 55, layer: 12, totalLayers: 230,
        filaments: [{ colorHex: '#FF000080', material: 'PLA', grams: 123.46 },
                    { colorHex: 'Kırmızı', material: 'PETG', grams: 12.34 }] },
      { name: 'P1S Ofis', kind: 'Bambu', status: 'paused', progress: 61, file: 'braket.gcode.3mf',
        remainingMinutes: 45, ip: '127.77.9.21', lastSeen: now - 200, grams: 0.04, usedGrams: 0.02,
        attention: 'Filament bitti · braket',
        filaments: [{ colorHex: '#00AE42', material: 'PLA', grams: 0.04 }] },
      { name: 'X1C Hazırlık', kind: 'Bambu', status: 'preparing', progress: -3, file: 'tabla.3mf',
        remainingMinutes: 0, ip: '127.77.9.22', lastSeen: now - 10, grams: 0, filaments: [] },
      { name: 'K1 Max', kind: 'Creality', status: 'finished', progress: 100, file: 'vazo.gcode',
        remainingMinutes: 0, ip: '127.77.9.30', lastSeen: now - 4000, grams: 88.2, usedGrams: 88.2,
        nozzleTemp: 31.2, layer: 88,
        filaments: [{ colorHex: '', material: '', grams: 88.2 }] },
      { name: 'K1C', kind: 'Creality', status: 'failed', progress: 12, file: 'dis.gcode',
        remainingMinutes: 0, ip: '127.77.9.31', lastSeen: now - 90000, grams: 3.5, usedGrams: 3.5, filaments: [],
        attention: 'Baskı hata verdi · Hata kodu 2002' },
      { name: 'K2 Durdu', kind: 'Creality', status: 'stopped', progress: 37, file: 'ayak.gcode',
        remainingMinutes: 0, ip: '127.77.9.34', lastSeen: now - 20, grams: 9.1, usedGrams: 9.1, filaments: [],
        nozzleTemp: 180.04, bedTemp: 49.95 },
      { name: 'Ender-3 V3', kind: 'Creality', status: 'offline', progress: 0, file: '',
        remainingMinutes: 0, ip: '127.77.9.32', lastSeen: 0, grams: 0, filaments: [], offlineReason: 'no_answer',
        attention: 'Yanıt yok — yazıcı kapalı olabilir ya da adresi değişmiş olabilir' },
      { name: 'Yeni durum', kind: 'Bambu', status: 'calibrating', ip: '127.77.9.33', lastSeen: now - 30 },
      { name: 'Gece işi', kind: 'Creality', status: 'printing', progress: 5, file: 'raf.gcode', remainingMinutes: 600,
        ip: '127.77.9.35', lastSeen: now - 2, grams: 10, usedGrams: 10, filaments: [] },
      { name: 'Hafta sonu', kind: 'Bambu', status: 'printing', progress: 1, file: 'masa.3mf', remainingMinutes: 3000,
        ip: '127.77.9.36', lastSeen: now - 2, grams: 700, usedGrams: 5, filaments: [] },
      { name: 'Ender-5', kind: 'Creality', status: 'offline', ip: '127.77.9.37', nozzleTemp: 25,
        lastSeen: at('2026-12-14T14:05:09+03:00') },
      { name: 'Ender-3 S1', kind: 'Creality', status: 'offline', ip: '127.77.9.38', lastSeen: at('2026-12-12T09:30:00+03:00') },
      { name: 'CR-10', kind: 'Creality', status: 'offline', ip: '127.77.9.39', lastSeen: at('2025-11-03T10:00:00+03:00') },
    ],
    filamentDays: FILAMENT_DAYS,
    events: [
      { type: 'print_finished', printerName: 'K1 Max', title: 'Baskı bitti', body: 'K1 Max · vazo.gcode', created: now - 30 },
      { type: 'print_error', printerName: 'K1C', title: 'Baskı hatası', body: 'Hata kodu 2', created: now - 600 },
      { type: 'hms', printerName: 'A1 Atölye', title: 'Yazıcı uyarısı', body: 'HMS 0300_1200', created: now - 7200 },
      { type: 'print_paused', printerName: 'P1S Ofis', title: 'Baskı duraklatıldı', body: 'P1S Ofis', created: now - 300 },
      { type: 'filament_out', printerName: 'P1S Ofis', title: 'Filament bitti', body: 'braket', created: now - 86400 * 3 },
      { type: 'spool_changed', printerName: '<b>Eski</b> & "yazıcı"', title: '<i>Makara</i> değişti', body: 'AMS 1',
        created: now - 90000 },
      { type: 'something_new', title: 'Başka', body: '', created: 0 },
      { type: 'hms', printerName: 'A1 Atölye', title: 'Yazıcı uyarısı', body: 'HMS 0C00_0300_0002_0007',
        created: at('2026-12-13T09:05:07+03:00') },
    ],
  };
}

// One agent and one browser for the file: the tests only read the page.
let agent;
let panel;

before(async () => {
  agent = await startAgent({ network: false, printers: [] });
  panel = await openPanel(agent.url, {
    timezoneId: ZONE,
    beforeLoad: async (page) => {
      await page.clock.setFixedTime(NOW * 1000);
      await page.route('**/api/status', (route) => route.fulfill({
        status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(farmStatus()),
      }));
    },
  });
  await panel.page.locator('#printers .p-name').nth(12).waitFor();
});

after(async () => {
  await panel?.close();
  await agent?.close();
});

// The farm's thirteen printers as cards (from twelve the page lists them as rows).
async function asCards(page) {
  if (await page.getAttribute('#viewToggle', 'aria-pressed') === 'true') await page.click('#viewToggle');
  await page.locator('#printers .pcard').nth(12).waitFor();
}

async function withFarm(fn) {
  await panel.page.setViewportSize({ width: 1280, height: 900 });
  await panel.page.emulateMedia({ colorScheme: 'light' });
  await panel.page.click('#tabs [data-filter="all"]');
  await asCards(panel.page);
  await panel.page.selectOption('#evPrinter', '');
  await panel.page.selectOption('#evKind', '');
  await fn(panel.page);
  assert.deepEqual(panel.faults(), []);
  assert.deepEqual(panel.outsideRequests, []);
}

const tail = (c, sel) => c.locator(sel).allTextContents();

test('summary cards count preparing printers as printing, paused, failed and stopped ones apart, and add up used grams', async () => {
  await withFarm(async (page) => {
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0 · 13 yazıcı izleniyor');
    // Grams used so far by the active jobs, not their planned totals.
    assert.deepEqual(
      [await text(page, '#stPrinting'), await text(page, '#stReady'), await text(page, '#stTrouble'),
        await text(page, '#stOffline'), await text(page, '#stGrams')],
      ['4', '2', '3', '4', '77.1 g']);
    for (const [filter, names] of [
      ['printing', ['A1 Atölye', 'X1C Hazırlık', 'Gece işi', 'Hafta sonu']],
      ['ready', ['K1 Max', 'Yeni durum']],
      // A run-out pauses the printer: it needs its owner.
      ['trouble', ['P1S Ofis', 'K1C', 'K2 Durdu']],
      ['offline', ['Ender-3 V3', 'Ender-5', 'Ender-3 S1', 'CR-10']],
    ]) {
      await page.click(`#tabs [data-filter="${filter}"]`);
      assert.deepEqual(await page.locator('#printers .p-name').allTextContents(), names, filter);
    }
    // The failed and stopped printers' tile is not the green one.
    const tile = page.locator('.stat', { has: page.locator('#stTrouble') });
    assert.equal(await text(tile, '.stat-label'), 'Hata / durdu');
    assert.equal(await computed(tile.locator('.stat-ico'), 'color'), 'rgb(220, 38, 38)');
    assert.equal(await text(page, '#tabs [data-filter="trouble"]'), 'Hata / durdu');
  });
});

test('status pills and bars take the colours of their status; the paused bar is the warning colour', async () => {
  await withFarm(async (page) => {
    const cases = [
      // name, pill text, pill text colour, bar colour (null: no bar)
      ['A1 Atölye', 'Baskıda', 'rgb(30, 111, 232)', 'rgb(30, 111, 232)'],
      ['P1S Ofis', 'Duraklatıldı', 'rgb(217, 119, 6)', 'rgb(217, 119, 6)'],
      ['X1C Hazırlık', 'Hazırlanıyor', 'rgb(217, 119, 6)', 'rgb(30, 111, 232)'],
      ['K1 Max', 'Bitti', 'rgb(21, 163, 74)', 'rgb(21, 163, 74)'],
      ['K1C', 'Hata', 'rgb(220, 38, 38)', null],
      ['K2 Durdu', 'Durduruldu', 'rgb(217, 119, 6)', null],
      ['Ender-3 V3', 'Bağlantı yok', 'rgb(220, 38, 38)', null],
      ['Yeni durum', 'calibrating', 'rgb(17, 24, 39)', null],
    ];
    for (const [name, label, pillColour, barColour] of cases) {
      const c = card(page, name);
      assert.equal(await text(c, '.pill'), label, name);
      assert.equal(await computed(c.locator('.pill'), 'color'), pillColour, name);
      const bars = c.locator('.bar i');
      if (barColour === null) {
        assert.equal(await bars.count(), 0, name);
      } else {
        assert.equal(await computed(bars, 'backgroundColor'), barColour, name);
      }
    }
    // Progress is rounded and clamped; the bar slides to its width.
    await page.waitForTimeout(700);
    const widthOf = (name) => card(page, name).locator('.bar i').evaluate((el) => el.style.width);
    assert.equal(await widthOf('A1 Atölye'), '46%');
    assert.equal(await widthOf('X1C Hazırlık'), '0%');
    assert.equal(await computed(card(page, 'P1S Ofis').locator('.bar i'), 'transitionDuration'), '0.6s');
  });
});

test('an 8-digit colour drops its alpha; a colour name or no colour gets the grey pattern', async () => {
  await withFarm(async (page) => {
    const dots = card(page, 'A1 Atölye').locator('.fil-dot');
    assert.equal(await computed(dots.nth(0), 'backgroundColor'), 'rgb(255, 0, 0)');
    assert.match(await computed(dots.nth(1), 'backgroundImage'), /^conic-gradient/);
    assert.match(await computed(card(page, 'K1 Max').locator('.fil-dot'), 'backgroundImage'), /^conic-gradient/);
    assert.equal(await computed(card(page, 'P1S Ofis').locator('.fil-dot'), 'backgroundColor'), 'rgb(0, 174, 66)');
  });
});

test('percent, remaining time, grams and ages read the Turkish way', async () => {
  await withFarm(async (page) => {
    const cases = [
      // A printing job's end as a clock time; a paused one's end is not known.
      ['A1 Atölye', '.p-prog span', ['%46', 'Kalan 2 sa 5 dk · bitiş 18:35']],
      ['Gece işi', '.p-prog span', ['%5', 'Kalan 10 sa 0 dk · bitiş yarın 02:30']],
      ['Hafta sonu', '.p-prog span', ['%1', 'Kalan 50 sa 0 dk · bitiş 16 Ara 18:30']],
      ['A1 Atölye', '.fil', ['PLA 123 g', 'PETG 12.3 g']],
      ['A1 Atölye', '.p-foot span', ['127.77.9.20', 'Güncellendi az önce']],
      ['P1S Ofis', '.p-prog span', ['%61', 'Kalan 45 dk']],
      ['P1S Ofis', '.fil', ['PLA 0 g']],
      ['P1S Ofis', '.p-foot span:last-child', ['Güncellendi 3 dk önce']],
      ['X1C Hazırlık', '.p-prog span', ['%0', '']],
      ['K1 Max', '.p-prog span', ['%100', 'Tamamlandı']],
      ['K1 Max', '.fil', ['88.2 g']],
      ['K1 Max', '.p-foot span:last-child', ['Güncellendi 1 sa önce']],
      ['K1C', '.p-foot span:last-child', ['Güncellendi 1 gün önce']],
      ['Ender-3 V3', '.p-foot span:last-child', ['Ulaşılamıyor']],
      ['Ender-5', '.p-foot span:last-child', ['Ulaşılamıyor · 14:05\'ten beri']],
      ['Ender-3 S1', '.p-foot span:last-child', ['Ulaşılamıyor · 12 Aralık\'tan beri']],
      ['CR-10', '.p-foot span:last-child', ['Ulaşılamıyor · 3 Kasım 2025\'ten beri']],
      // Temperatures with one decimal and layers where the printer gave them;
      // none on an offline card, whose figures are old.
      ['A1 Atölye', '.p-meta span', ['Nozül 220.0 °C', 'Tabla 55.0 °C', 'Katman 12 / 230']],
      ['K1 Max', '.p-meta span', ['Nozül 31.2 °C', 'Katman 88']],
      ['K2 Durdu', '.p-meta span', ['Nozül 180.0 °C', 'Tabla 50.0 °C']],
      ['P1S Ofis', '.p-meta span', []],
      ['Ender-5', '.p-meta span', []],
      ['Ender-3 V3', '.p-file', ['İş yok']],
      ['Yeni durum', '.p-foot span:last-child', ['Güncellendi az önce']],
    ];
    for (const [name, selector, want] of cases) {
      assert.deepEqual(await tail(card(page, name), selector), want, `${name} ${selector}`);
    }
    assert.equal(await card(page, 'A1 Atölye').locator('.p-file').getAttribute('title'), 'kapak_v3.gcode.3mf');
  });
});

test('events show their icon, an escaped title, the body and the age', async () => {
  await withFarm(async (page) => {
    const rows = page.locator('#events .ev');
    assert.deepEqual(await rows.locator('.ev-ico').evaluateAll((els) => els.map((e) => e.className.replace('ev-ico ', ''))),
      ['tone-success', 'tone-error', 'tone-warning', 'tone-warning', 'tone-warning', 'tone-accent', 'tone-neutral',
        'tone-warning']);
    assert.deepEqual(await rows.locator('b').allTextContents(),
      ['Baskı bitti', 'Baskı hatası', 'Yazıcı uyarısı', 'Baskı duraklatıldı', 'Filament bitti', '<i>Makara</i> değişti', 'Başka',
        'Yazıcı uyarısı']);
    assert.equal(await page.locator('#events b i').count(), 0);
    assert.deepEqual(await rows.locator('.ev-meta').allTextContents(), [
      'K1 Max · vazo.gcode · az önce', 'Hata kodu 2 · 10 dk önce', 'HMS 0300_1200 · 2 sa önce',
      'P1S Ofis · 5 dk önce', 'braket · 3 gün önce', 'AMS 1 · 1 gün önce', '—', 'HMS 0C00_0300_0002_0007 · 1 gün önce',
    ]);
    // A code the agent knows gets its description under the raw text; others only the text.
    assert.deepEqual(await rows.locator('.ev-code').allTextContents(),
      ['Kamera ilk katmanda olası bir kusur gördü; ilk katmanı kontrol edin.']);
    assert.equal(await rows.nth(7).locator('.ev-code').count(), 1);
    // Every type has its own drawing.
    const drawings = await rows.locator('.ev-ico svg').evaluateAll((els) => els.slice(0, 7).map((e) => e.innerHTML));
    assert.equal(new Set(drawings).size, drawings.length);
  });
});

test('events narrow to one printer and one kind, and keep the choice across refreshes', async () => {
  await withFarm(async (page) => {
    const rows = page.locator('#events .ev');
    const printerOptions = await page.locator('#evPrinter option').allTextContents();
    // Every printer of the list and of the events, sorted the Turkish way, names as text.
    assert.equal(printerOptions[0], 'Tüm yazıcılar');
    assert.ok(printerOptions.includes('<b>Eski</b> & "yazıcı"'), printerOptions.join(', '));
    assert.ok(printerOptions.includes('Ender-3 V3'));
    assert.equal(await page.locator('#evPrinter option b').count(), 0);
    assert.deepEqual(await page.locator('#evKind option').allTextContents(), [
      'Tüm olaylar', 'Baskı bitti', 'Baskı hatası', 'Baskı duraklatıldı', 'Filament bitti', 'Yazıcı uyarısı', 'Makara değişti',
    ]);

    for (const [printer, kind, metas] of [
      ['A1 Atölye', '', ['HMS 0300_1200 · 2 sa önce', 'HMS 0C00_0300_0002_0007 · 1 gün önce']],
      ['P1S Ofis', 'filament_out', ['braket · 3 gün önce']],
      ['', 'print_error', ['Hata kodu 2 · 10 dk önce']],
      ['<b>Eski</b> & "yazıcı"', '', ['AMS 1 · 1 gün önce']],
      ['K1 Max', 'hms', []],
    ]) {
      await page.selectOption('#evPrinter', printer);
      await page.selectOption('#evKind', kind);
      assert.deepEqual(await rows.locator('.ev-meta').allTextContents(), metas, `${printer} ${kind}`);
      if (metas.length === 0) assert.equal(await text(page, '#events'), 'Bu filtrede olay yok.');
    }
    // The next status reply redraws the list under the same choice.
    await page.selectOption('#evPrinter', 'P1S Ofis');
    await page.selectOption('#evKind', '');
    await page.waitForResponse('**/api/status', { timeout: 30000 });
    await page.locator('#events .ev').nth(1).waitFor();
    assert.equal(await page.inputValue('#evPrinter'), 'P1S Ofis');
    assert.deepEqual(await rows.locator('.ev-meta').allTextContents(), ['P1S Ofis · 5 dk önce', 'braket · 3 gün önce']);
  });
});

test('an event tells its time of day on hover and on a tap', async () => {
  await withFarm(async (page) => {
    const row = page.locator('#events .ev').nth(7);
    assert.equal(await row.getAttribute('title'), '13 Aralık 2026 09:05:07');
    assert.equal(await page.locator('#events .ev').nth(0).getAttribute('title'), '14 Aralık 2026 16:29:30');
    // An event without a time has nothing to tell.
    assert.equal(await page.locator('#events .ev').nth(6).getAttribute('title'), null);
    await row.click();
    assert.equal(await text(row, '.ev-meta'), 'HMS 0C00_0300_0002_0007 · 13 Aralık 2026 09:05:07');
    await page.waitForResponse('**/api/status', { timeout: 30000 });
    assert.equal(await text(page.locator('#events .ev').nth(7), '.ev-meta'), 'HMS 0C00_0300_0002_0007 · 13 Aralık 2026 09:05:07');
    await page.locator('#events .ev').nth(7).click();
    assert.equal(await text(page.locator('#events .ev').nth(7), '.ev-meta'), 'HMS 0C00_0300_0002_0007 · 1 gün önce');
  });
});

test('offline cards say since when, with the suffix the time or date is read with', async () => {
  const cases = [
    ['2026-12-14T16:29:00+03:00', "16:29'dan beri"],
    ['2026-12-14T14:05:09+03:00', "14:05'ten beri"],
    ['2026-12-14T12:00:00+03:00', "12:00'den beri"],
    ['2026-12-14T10:30:00+03:00', "10:30'dan beri"],
    ['2026-12-14T09:40:00+03:00', "09:40'tan beri"],
    ['2026-12-14T06:20:00+03:00', "06:20'den beri"],
    ['2026-12-14T00:00:00+03:00', "00:00'dan beri"],
    ['2026-12-13T23:59:00+03:00', "13 Aralık'tan beri"],
    ['2026-09-01T10:00:00+03:00', "1 Eylül'den beri"],
    ['2026-04-30T10:00:00+03:00', "30 Nisan'dan beri"],
    ['2025-11-03T10:00:00+03:00', "3 Kasım 2025'ten beri"],
    ['2020-06-01T10:00:00+03:00', "1 Haziran 2020'den beri"],
  ];
  const offline = (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ ...farmStatus(), printers: cases.map(([iso], i) => ({
      name: `Yazıcı ${String(i).padStart(2, '0')}`, kind: 'Creality', status: 'offline', ip: `127.77.10.${i}`, lastSeen: at(iso),
    })) }),
  });
  await withFarm(async (page) => {
    await page.route('**/api/status', offline);
    try {
      await card(page, 'Yazıcı 11').waitFor({ timeout: 30000 });
      for (const [i, [iso, want]] of cases.entries()) {
        assert.equal(await text(card(page, `Yazıcı ${String(i).padStart(2, '0')}`), '.p-foot span:last-child'),
          `Ulaşılamıyor · ${want}`, iso);
      }
    } finally {
      await page.unroute('**/api/status', offline);
      await page.locator('#printers .pcard').nth(12).waitFor({ timeout: 30000 });
    }
  });
});

test('printers that need their owner come first, as one marked group, each with its reason', async () => {
  await withFarm(async (page) => {
    const attention = ['P1S Ofis', 'K1C', 'K2 Durdu', 'Ender-3 V3', 'Ender-5', 'Ender-3 S1', 'CR-10'];
    const others = ['A1 Atölye', 'X1C Hazırlık', 'K1 Max', 'Yeni durum', 'Gece işi', 'Hafta sonu'];
    assert.deepEqual(await page.locator('#printers .p-name').allTextContents(), [...attention, ...others]);
    const groups = page.locator('#printers .group');
    assert.equal(await groups.count(), 2);
    assert.equal(await groups.nth(0).getAttribute('class'), 'group attn');
    assert.equal((await text(groups.nth(0), '.group-head')).replace(/\s+/g, ' '), 'Dikkat 7');
    assert.equal((await text(groups.nth(1), '.group-head')).replace(/\s+/g, ' '), 'Diğer yazıcılar 6');
    assert.deepEqual(await groups.nth(0).locator('.p-name').allTextContents(), attention);
    assert.equal(await groups.nth(0).locator('.pcard.attn').count(), 7);
    assert.equal(await groups.nth(1).locator('.pcard.attn').count(), 0);
    // Marked in the warning colour, offline printers and failed runs in the error colour.
    assert.equal(await computed(card(page, 'P1S Ofis'), 'borderTopColor'), 'rgb(217, 119, 6)');
    assert.equal(await computed(card(page, 'Ender-3 V3'), 'borderTopColor'), 'rgb(220, 38, 38)');
    assert.equal(await computed(card(page, 'K1C'), 'borderTopColor'), 'rgb(220, 38, 38)');
    for (const [name, why] of [
      ['P1S Ofis', 'Filament bitti · braket'],
      ['K1C', 'Baskı hata verdi · Hata kodu 2002'],
      ['Ender-3 V3', 'Yanıt yok — yazıcı kapalı olabilir ya da adresi değişmiş olabilir'],
    ]) {
      assert.equal(await text(card(page, name), '.p-why'), why, name);
    }
    // A printer without a reason has no reason line.
    assert.equal(await card(page, 'K1 Max').locator('.p-why').count(), 0);
  });
});

test('a code is read by its structure, with the printer maker\'s help page; other codes stay as they are', async () => {
  await withFarm(async (page) => {
    const a1 = card(page, 'A1 Atölye');
    assert.equal(await text(a1, '.why-code'), 'AMS · ciddi · Yardım sayfası');
    assert.equal(await a1.locator('.why-code a').getAttribute('href'),
      'https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/0700_2000_0002_0001');
    assert.equal(await a1.locator('.why-code a').getAttribute('rel'), 'noopener noreferrer');
    // A Creality code without a known meaning: the text alone.
    assert.equal(await card(page, 'K1C').locator('.why-code').count(), 0);
    // The known code keeps its description and gets the page too.
    const known = page.locator('#events .ev').nth(7);
    assert.equal(await text(known, '.ev-code'), 'Kamera ilk katmanda olası bir kusur gördü; ilk katmanı kontrol edin.');
    assert.equal(await known.locator('.ev-link a').getAttribute('href'),
      'https://wiki.bambulab.com/en/x1/troubleshooting/hmscode/0C00_0300_0002_0007');
    assert.equal(await page.locator('#events .ev').nth(1).locator('.ev-link').count(), 0);
  });
});

test('the summary tiles filter the list as the tabs do, and a second tap shows every printer again', async () => {
  await withFarm(async (page) => {
    const tile = (id) => page.locator('.stats button.stat', { has: page.locator(id) });
    for (const [id, filter, names] of [
      ['#stTrouble', 'trouble', ['P1S Ofis', 'K1C', 'K2 Durdu']],
      ['#stReady', 'ready', ['K1 Max', 'Yeni durum']],
      ['#stOffline', 'offline', ['Ender-3 V3', 'Ender-5', 'Ender-3 S1', 'CR-10']],
    ]) {
      await tile(id).click();
      assert.deepEqual(await page.locator('#printers .p-name').allTextContents(), names, filter);
      assert.equal(await tile(id).getAttribute('aria-pressed'), 'true', filter);
      assert.equal(await page.getAttribute(`#tabs [data-filter="${filter}"]`, 'aria-pressed'), 'true', filter);
      assert.equal(await page.locator('.stats [aria-pressed="true"]').count(), 1, filter);
    }
    await tile('#stOffline').click();
    assert.equal(await page.locator('#printers .p-name').count(), 13);
    assert.equal(await page.getAttribute('#tabs [data-filter="all"]', 'aria-pressed'), 'true');
    assert.equal(await page.locator('.stats [aria-pressed="true"]').count(), 0);
  });
});

function farmOf(count) {
  const base = farmStatus();
  const printers = [];
  for (let i = 0; i < count; i++) {
    const p = { ...base.printers[i % base.printers.length] };
    p.name = `${p.name} ${String(i + 1).padStart(2, '0')}`;
    p.ip = `127.77.${20 + Math.floor(i / 200)}.${i % 200}`;
    printers.push(p);
  }
  return { ...base, printers };
}

test('from twelve printers on, one row per printer, with a toggle back to cards', async () => {
  const fifty = (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(farmOf(50)),
  });
  const page = panel.page;
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.route('**/api/status', fifty);
  try {
    await page.reload();
    await page.locator('#printers .prow').nth(49).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#printers .pcard').count(), 0);
    assert.equal(await text(page, '#viewToggle'), 'Kart görünümü');
    // Name, status, job, progress, time left, reason.
    const row = page.locator('#printers .prow', { has: page.locator('.p-name', { hasText: 'A1 Atölye 01' }) });
    assert.deepEqual(await row.locator('span').allTextContents(),
      ['A1 Atölye 01', 'Baskıda', 'kapak_v3.gcode.3mf', '%46', '2 sa 5 dk', 'HMS 0700_2000_0002_0001']);
    const paused = page.locator('#printers .prow', { has: page.locator('.p-name', { hasText: 'P1S Ofis 02' }) });
    assert.deepEqual(await paused.locator('span').allTextContents(),
      ['P1S Ofis 02', 'Duraklatıldı', 'braket.gcode.3mf', '%61', '45 dk', 'Filament bitti · braket']);
    // The group that needs its owner comes first here too.
    assert.equal(await page.locator('#printers .group.attn .prow').count(), 26);
    assert.equal(await page.locator('#printers .group.attn .prow.attn').count(), 26);
    const listHeight = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(listHeight < 2900, `fifty rows keep the page short (${listHeight} px)`);

    await page.click('#viewToggle');
    await page.locator('#printers .pcard').nth(49).waitFor();
    assert.equal(await page.locator('#printers .prow').count(), 0);
    assert.equal(await text(page, '#viewToggle'), 'Liste görünümü');
    const cardsHeight = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(cardsHeight > listHeight * 1.5, `cards take more room (${cardsHeight} px against ${listHeight} px)`);
    await page.click('#viewToggle');
    await page.locator('#printers .prow').nth(49).waitFor();
  } finally {
    await page.unroute('**/api/status', fifty);
    await page.reload();
    await page.locator('#printers .p-name').nth(12).waitFor({ timeout: 30000 });
  }
});

test('on a phone the events sit in a tab of their own', async () => {
  await withFarm(async (page) => {
    assert.equal(await page.isVisible('#phoneTabs'), false);
    assert.equal(await page.isVisible('#events'), true);
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await page.isVisible('#phoneTabs'), true);
    assert.equal(await page.isVisible('#events'), false);
    assert.equal(await page.isVisible('#printers'), true);
    await page.click('#phoneTabs [data-pane="events"]');
    assert.equal(await page.isVisible('#events'), true);
    assert.equal(await page.isVisible('#printers'), false);
    // The events start near the top of the page, not below every printer.
    const top = await page.locator('#events').evaluate((el) => el.getBoundingClientRect().top + window.scrollY);
    assert.ok(top < 900, `the events begin ${top} px down`);
    assert.equal(await page.getAttribute('#phoneTabs [data-pane="events"]', 'aria-pressed'), 'true');
    await page.click('#phoneTabs [data-pane="printers"]');
    assert.equal(await page.isVisible('#events'), false);
    assert.equal(await page.isVisible('#printers'), true);
  });
});

test('grams of today and of this week stand beside the chart as plain numbers', async () => {
  await withFarm(async (page) => {
    // 14 December 2026 is a Monday: the week has only today so far.
    assert.equal(await text(page, '#gToday'), '60.4 g');
    assert.equal(await text(page, '#gWeek'), '60.4 g');
  });
  const thursday = (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ ...farmStatus(), filamentDays: FILAMENT_DAYS.slice(0, 10) }),
  });
  await withFarm(async (page) => {
    await page.route('**/api/status', thursday);
    try {
      // Up to Thursday 10 December: Monday 7 (240 g), 8, 9 and 10 (0 g).
      await page.locator('#gWeek', { hasText: '240 g' }).waitFor({ timeout: 30000 });
      assert.equal(await text(page, '#gToday'), '0 g');
    } finally {
      await page.unroute('**/api/status', thursday);
      await page.locator('#gToday', { hasText: '60.4 g' }).waitFor({ timeout: 30000 });
    }
  });
});

test('the filament chart draws the agent\'s fourteen days as bars in proportion', async () => {
  await withFarm(async (page) => {
    const bars = page.locator('#chart rect.c-bar');
    assert.equal(await bars.count(), 14);
    const titles = await bars.locator('title').allTextContents();
    assert.equal(titles[0], '1 Ara: 0 g');
    assert.equal(titles[6], '7 Ara: 240 g');
    assert.equal(titles[13], '14 Ara: 60.4 g');
    const heights = await bars.evaluateAll((els) => els.map((e) => Number(e.getAttribute('height'))));
    assert.equal(heights[0], 0);
    assert.ok(heights[6] > 40, `the fullest day fills the chart (${heights[6]})`);
    assert.ok(Math.abs(heights[12] - heights[6] / 2) <= 0.1, `120 g is half of 240 g (${heights[12]}, ${heights[6]})`);
    assert.equal(await page.locator('#chart rect.today').count(), 1);
    assert.equal(await bars.nth(13).getAttribute('class'), 'c-bar today');
    assert.deepEqual(await page.locator('#chart text').allTextContents(), ['1 Ara', '8 Ara', '14 Ara', '240 g']);
    assert.equal(await text(page, '#chartTotal'), '14 günde 546 g');
    assert.equal(await computed(bars.nth(6), 'fill'), 'rgb(30, 111, 232)');
  });
});

test('the layout follows the window width', async () => {
  await withFarm(async (page) => {
    for (const [width, statColumns, layoutColumns, eventsMaxHeight, chip] of [
      [1280, 5, 2, '570px', true],
      [800, 2, 1, '420px', true],
      [390, 2, 1, '420px', false],
    ]) {
      await page.setViewportSize({ width, height: 900 });
      const columns = async (sel) => (await computed(page.locator(sel), 'gridTemplateColumns')).split(' ').length;
      assert.equal(await columns('.stats'), statColumns, `${width}: summary cards per row`);
      assert.equal(await columns('.cols'), layoutColumns, `${width}: columns`);
      assert.equal(await computed(page.locator('#events'), 'maxHeight'), eventsMaxHeight, `${width}: events height`);
      assert.equal(await page.isVisible('#account'), chip, `${width}: account chip`);
      const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scrollWidth <= width, `${width}: nothing sticks out sideways (${scrollWidth})`);
    }
  });
});

test('screenshots of desktop and phone in light and dark, with 5 and with 50 printers', async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  const page = panel.page;
  for (const count of [5, 50]) {
    const farm = (route) => route.fulfill({
      status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(farmOf(count)),
    });
    await page.route('**/api/status', farm);
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.reload();
      await page.locator('#printers .p-name').nth(count - 1).waitFor({ timeout: 30000 });
      for (const [name, width, height, colorScheme, background] of [
        ['desktop-light', 1440, 900, 'light', 'rgb(243, 245, 249)'],
        ['desktop-dark', 1440, 900, 'dark', 'rgb(13, 16, 22)'],
        ['phone-light', 390, 844, 'light', 'rgb(243, 245, 249)'],
        ['phone-dark', 390, 844, 'dark', 'rgb(13, 16, 22)'],
      ]) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme });
        await page.evaluate(() => window.scrollTo(0, 0));
        assert.equal(await computed(page.locator('body'), 'backgroundColor'), background, name);
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `${count} ${name}: nothing sticks out sideways (${scrollWidth})`);
        await page.screenshot({ path: `${ARTIFACTS}panel-${count}-${name}.png`, fullPage: true });
      }
    } finally {
      await page.unroute('**/api/status', farm);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  await page.locator('#printers .p-name').nth(12).waitFor({ timeout: 30000 });
  assert.deepEqual(panel.faults(), []);
});

test('fifty events scroll inside their card on a phone instead of stretching the page', async () => {
  const longList = (route) => {
    const status = farmStatus();
    for (let i = status.events.length; i < 50; i++) {
      status.events.push({ type: 'spool_changed', printerName: 'P1S Ofis', title: 'Makara değişti', body: `AMS ${i}`,
        created: NOW - 86400 * 4 - i * 60 });
    }
    return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(status) });
  };
  await withFarm(async (page) => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#phoneTabs [data-pane="events"]');
    const heightOfPage = () => page.evaluate(() => document.documentElement.scrollHeight);
    const before = await heightOfPage();
    await page.route('**/api/status', longList);
    try {
      await page.locator('#events .ev').nth(49).waitFor({ state: 'attached', timeout: 30000 });
      const box = await page.locator('#events').evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
      assert.ok(box.client <= 420, `the list stays within its height (${box.client})`);
      assert.ok(box.scroll > box.client * 3, `the rest scrolls inside (${box.scroll})`);
      const after = await heightOfPage();
      assert.ok(after - before < 420, `the page grew by ${after - before} px`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'no sideways scrolling');
    } finally {
      await page.unroute('**/api/status', longList);
      await page.click('#phoneTabs [data-pane="printers"]');
    }
  });
});
