// How the dashboard draws printer states that need live printers: the real
// agent serves the page and its panel state, and the status reply is a
// farm in every state the page distinguishes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { startAgent } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { text, card, computed } from './lib/views.mjs';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/', import.meta.url));

function farmStatus() {
  const now = Math.floor(Date.now() / 1000);
  return {
    version: '0.4.0', signedIn: true, email: 'ayse@example.com',
    printers: [
      { name: 'A1 Atölye', kind: 'Bambu', status: 'printing', progress: 45.6, file: 'kapak_v3.gcode.3mf',
        remainingMinutes: 125, ip: '127.77.9.20', lastSeen: now - 5, grams: 135.8, colors: [],
        filaments: [{ colorHex: '#FF000080', material: 'PLA', grams: 123.46 },
                    { colorHex: 'Kırmızı', material: 'PETG', grams: 12.34 }] },
      { name: 'P1S Ofis', kind: 'Bambu', status: 'paused', progress: 61, file: 'braket.gcode.3mf',
        remainingMinutes: 45, ip: '127.77.9.21', lastSeen: now - 200, grams: 0.04,
        filaments: [{ colorHex: '#00AE42', material: 'PLA', grams: 0.04 }] },
      { name: 'X1C Hazırlık', kind: 'Bambu', status: 'preparing', progress: -3, file: 'tabla.3mf',
        remainingMinutes: 0, ip: '127.77.9.22', lastSeen: now - 10, grams: 0, filaments: [] },
      { name: 'K1 Max', kind: 'Creality', status: 'finished', progress: 100, file: 'vazo.gcode',
        remainingMinutes: 0, ip: '127.77.9.30', lastSeen: now - 4000, grams: 88.2,
        filaments: [{ colorHex: '', material: '', grams: 88.2 }] },
      { name: 'K1C', kind: 'Creality', status: 'failed', progress: 12, file: 'dis.gcode',
        remainingMinutes: 0, ip: '127.77.9.31', lastSeen: now - 90000, grams: 3.5, filaments: [] },
      { name: 'Ender-3 V3', kind: 'Creality', status: 'offline', progress: 0, file: '',
        remainingMinutes: 0, ip: '127.77.9.32', lastSeen: 0, grams: 0, filaments: [] },
      { name: 'Yeni durum', kind: 'Bambu', status: 'calibrating', ip: '127.77.9.33', lastSeen: now - 30 },
    ],
    events: [
      { type: 'print_finished', title: 'Baskı bitti', body: 'K1 Max · vazo.gcode', created: now - 30 },
      { type: 'print_error', title: 'Baskı hatası', body: 'Hata kodu 2', created: now - 600 },
      { type: 'hms', title: 'Yazıcı uyarısı', body: 'HMS 0300_1200', created: now - 7200 },
      { type: 'print_paused', title: 'Baskı duraklatıldı', body: 'P1S Ofis', created: now - 300 },
      { type: 'filament_out', title: 'Filament bitti', body: 'braket', created: now - 86400 * 3 },
      { type: 'spool_changed', title: '<i>Makara</i> değişti', body: 'AMS 1', created: now - 90000 },
      { type: 'something_new', title: 'Başka', body: '', created: 0 },
    ],
  };
}

// One agent and one browser for the file: the tests only read the page.
let agent;
let panel;

before(async () => {
  agent = await startAgent({ network: false, printers: [] });
  panel = await openPanel(agent.url, {
    beforeLoad: (page) => page.route('**/api/status', (route) => route.fulfill({
      status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(farmStatus()),
    })),
  });
  await panel.page.locator('#printers .pcard').nth(6).waitFor();
});

after(async () => {
  await panel?.close();
  await agent?.close();
});

async function withFarm(fn) {
  await panel.page.setViewportSize({ width: 1280, height: 900 });
  await panel.page.emulateMedia({ colorScheme: 'light' });
  await panel.page.click('#tabs [data-filter="all"]');
  await fn(panel.page);
  assert.deepEqual(panel.faults(), []);
  assert.deepEqual(panel.outsideRequests, []);
}

const tail = (c, sel) => c.locator(sel).allTextContents();

test('summary cards count paused and preparing printers as printing and add up their grams', async () => {
  await withFarm(async (page) => {
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0 · 7 yazıcı izleniyor');
    assert.deepEqual(
      [await text(page, '#stPrinting'), await text(page, '#stReady'), await text(page, '#stOffline'), await text(page, '#stGrams')],
      ['3', '3', '1', '136 g']);
    await page.click('#tabs [data-filter="printing"]');
    assert.deepEqual(await page.locator('#printers .p-name').allTextContents(), ['A1 Atölye', 'P1S Ofis', 'X1C Hazırlık']);
    await page.click('#tabs [data-filter="ready"]');
    assert.deepEqual(await page.locator('#printers .p-name').allTextContents(), ['K1 Max', 'K1C', 'Yeni durum']);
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
      ['A1 Atölye', '.p-prog span', ['%46', 'Kalan 2 sa 5 dk']],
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
      ['tone-success', 'tone-error', 'tone-warning', 'tone-warning', 'tone-warning', 'tone-accent', 'tone-neutral']);
    assert.deepEqual(await rows.locator('b').allTextContents(),
      ['Baskı bitti', 'Baskı hatası', 'Yazıcı uyarısı', 'Baskı duraklatıldı', 'Filament bitti', '<i>Makara</i> değişti', 'Başka']);
    assert.equal(await page.locator('#events b i').count(), 0);
    assert.deepEqual(await rows.locator('.ev-meta').allTextContents(), [
      'K1 Max · vazo.gcode · az önce', 'Hata kodu 2 · 10 dk önce', 'HMS 0300_1200 · 2 sa önce',
      'P1S Ofis · 5 dk önce', 'braket · 3 gün önce', 'AMS 1 · 1 gün önce', '—',
    ]);
    // Every type has its own drawing.
    const drawings = await rows.locator('.ev-ico svg').evaluateAll((els) => els.map((e) => e.innerHTML));
    assert.equal(new Set(drawings).size, drawings.length);
  });
});

test('the layout follows the window width', async () => {
  await withFarm(async (page) => {
    for (const [width, statColumns, layoutColumns, eventsMaxHeight, chip] of [
      [1280, 4, 2, '670px', true],
      [800, 2, 1, 'none', true],
      [390, 2, 1, 'none', false],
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

test('screenshots in light, dark and at 390 px', async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withFarm(async (page) => {
    for (const [name, width, height, colorScheme, background] of [
      ['light', 1280, 900, 'light', 'rgb(243, 245, 249)'],
      ['dark', 1280, 900, 'dark', 'rgb(13, 16, 22)'],
      ['narrow-390', 390, 844, 'light', 'rgb(243, 245, 249)'],
    ]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme });
      assert.equal(await computed(page.locator('body'), 'backgroundColor'), background, name);
      await page.screenshot({ path: `${ARTIFACTS}panel-${name}.png`, fullPage: true });
    }
  });
});
