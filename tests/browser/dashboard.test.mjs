import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { startFixture } from './fixture_server.mjs';
import { openPanel } from './lib/browser.mjs';
import { text, card, cardNames, computed } from './lib/views.mjs';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/', import.meta.url));
const MARKUP_NAME = '<b>Atölye</b> & "1" \'x\'';

function farm() {
  const now = Math.floor(Date.now() / 1000);
  return {
    network: false, password: '', setupCode: '', signedIn: true, email: 'ayse@example.com',
    printers: [
      { name: MARKUP_NAME, kind: 'Bambu', status: 'printing', progress: 45.6, file: 'kapak_v3.gcode.3mf',
        remainingMinutes: 125, ip: '192.168.1.20', lastSeen: now - 5, grams: 135.8,
        filaments: [{ colorHex: '#FF000080', material: 'PLA', grams: 123.46 },
                    { colorHex: 'Kırmızı', material: 'PETG', grams: 12.34 }] },
      { name: 'P1S Ofis', kind: 'Bambu', status: 'paused', progress: 61, file: 'braket.gcode.3mf',
        remainingMinutes: 45, ip: '192.168.1.21', lastSeen: now - 200, grams: 0.04,
        filaments: [{ colorHex: '#00AE42', material: 'PLA', grams: 0.04 }] },
      { name: 'K1 Max', kind: 'Creality', status: 'finished', progress: 100, file: 'vazo.gcode',
        remainingMinutes: 0, ip: '192.168.1.30', lastSeen: now - 4000, grams: 88.2,
        filaments: [{ colorHex: '', material: '', grams: 88.2 }] },
      { name: 'Ender-3 V3', kind: 'Creality', status: 'offline', progress: 0, file: '',
        remainingMinutes: 0, ip: '192.168.1.31', lastSeen: 0, grams: 0, filaments: [] },
    ],
    events: [
      { type: 'print_finished', title: 'Baskı bitti', body: 'K1 Max · vazo.gcode', created: now - 30 },
      { type: 'print_paused', title: 'Baskı duraklatıldı', body: 'P1S Ofis', created: now - 300 },
      { type: 'spool_changed', title: '<i>Makara</i> değişti', body: 'AMS 1', created: now - 90000 },
    ],
  };
}

async function withDashboard(state, options, fn, expectedFailures = []) {
  const agent = await startFixture(state);
  const panel = await openPanel(agent.url, options);
  try {
    await panel.page.locator('#dash').waitFor();
    await fn(panel.page, agent);
    assert.deepEqual(panel.faults(expectedFailures), []);
    assert.deepEqual(panel.outsideRequests, []);
  } finally {
    await panel.close();
    await agent.close();
  }
}

test('summary cards count paused printers as printing and add up their grams', async () => {
  await withDashboard(farm(), {}, async (page) => {
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0 · 4 yazıcı izleniyor');
    assert.equal(await text(page, '#stPrinting'), '2');
    assert.equal(await text(page, '#stReady'), '1');
    assert.equal(await text(page, '#stOffline'), '1');
    assert.equal(await text(page, '#stGrams'), '136 g');
  });
});

test('filters show the printers of their group, and say so when none is left', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const cases = [
      ['printing', [MARKUP_NAME, 'P1S Ofis']],
      ['ready', ['K1 Max']],
      ['offline', ['Ender-3 V3']],
      ['all', [MARKUP_NAME, 'P1S Ofis', 'K1 Max', 'Ender-3 V3']],
    ];
    for (const [filter, names] of cases) {
      await page.click(`#tabs [data-filter="${filter}"]`);
      assert.deepEqual(await cardNames(page), names, filter);
      assert.equal(await page.locator(`#tabs [data-filter="${filter}"]`).getAttribute('aria-pressed'), 'true');
      assert.equal(await page.isVisible('#printersEmpty'), false);
    }
  });
  const state = farm();
  state.printers = state.printers.filter((p) => p.status !== 'offline');
  await withDashboard(state, {}, async (page) => {
    await page.click('#tabs [data-filter="offline"]');
    assert.deepEqual(await cardNames(page), []);
    assert.equal(await text(page, '#printersEmptyText'), 'Bu filtrede yazıcı yok.');
  });
});

test('a printer name with markup is shown as text', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const name = card(page, MARKUP_NAME).locator('.p-name');
    assert.equal(await name.textContent(), MARKUP_NAME);
    assert.equal(await name.locator('b').count(), 0);
    assert.equal(await page.locator('#events b i').count(), 0);
    assert.equal(await text(page, '#events .ev:nth-child(3) b'), '<i>Makara</i> değişti');
  });
});

test('the paused printer\'s bar is in the warning colour', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const pill = card(page, 'P1S Ofis').locator('.pill');
    assert.equal(await pill.textContent(), 'Duraklatıldı');
    const warning = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--warning').trim());
    assert.equal(warning, '#d97706');
    assert.equal(await computed(card(page, 'P1S Ofis').locator('.bar i'), 'backgroundColor'), 'rgb(217, 119, 6)');
    assert.equal(await computed(card(page, MARKUP_NAME).locator('.bar i'), 'backgroundColor'), 'rgb(30, 111, 232)');
    assert.equal(await computed(card(page, 'K1 Max').locator('.bar i'), 'backgroundColor'), 'rgb(21, 163, 74)');
  });
});

test('an 8-digit colour drops its alpha; a colour name gets the grey pattern', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const dots = card(page, MARKUP_NAME).locator('.fil-dot');
    assert.equal(await computed(dots.nth(0), 'backgroundColor'), 'rgb(255, 0, 0)');
    assert.match(await computed(dots.nth(1), 'backgroundImage'), /^conic-gradient/);
    assert.equal(await computed(dots.nth(1), 'backgroundColor'), 'rgba(0, 0, 0, 0)');
  });
});

test('remaining time, grams, percent and ages read the Turkish way', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const first = card(page, MARKUP_NAME);
    assert.deepEqual(await first.locator('.p-prog span').allTextContents(), ['%46', 'Kalan 2 sa 5 dk']);
    assert.deepEqual(await first.locator('.fil').allTextContents(), ['PLA 123 g', 'PETG 12.3 g']);
    assert.equal(await text(page, '.pcard:has-text("P1S Ofis") .p-prog span:last-child'), 'Kalan 45 dk');
    assert.deepEqual(await card(page, 'P1S Ofis').locator('.fil').allTextContents(), ['PLA 0 g']);
    assert.deepEqual(await card(page, 'K1 Max').locator('.p-prog span').allTextContents(), ['%100', 'Tamamlandı']);
    assert.equal(await text(page, '.pcard:has-text("K1 Max") .p-foot span:last-child'), 'Güncellendi 1 sa önce');
    assert.equal(await text(page, '.pcard:has-text("P1S Ofis") .p-foot span:last-child'), 'Güncellendi 3 dk önce');
    assert.equal(await text(page, '.pcard:has-text("Ender-3 V3") .p-foot span:last-child'), 'Ulaşılamıyor');
    assert.equal(await text(page, '.pcard:has-text("Ender-3 V3") .p-file'), 'İş yok');
    assert.deepEqual(await page.locator('#events .ev-meta').allTextContents(),
      ['K1 Max · vazo.gcode · az önce', 'P1S Ofis · 5 dk önce', 'AMS 1 · 1 gün önce']);
  });
});

test('events carry the icon of their type', async () => {
  await withDashboard(farm(), {}, async (page) => {
    const tones = await page.locator('#events .ev-ico').evaluateAll((els) => els.map((e) => e.className));
    assert.deepEqual(tones, ['ev-ico tone-success', 'ev-ico tone-warning', 'ev-ico tone-accent']);
  });
});

test('an agent without printers explains where printers come from', async () => {
  await withDashboard({ ...farm(), printers: [], events: [] }, {}, async (page) => {
    assert.match(await text(page, '#printersEmptyText'), /^Hesabınızda Canlı takipte olan Bambu Lab veya Creality/);
    assert.match(await text(page, '#events'), /^Henüz olay yok\./);
    assert.equal(await page.locator('#liveDot.idle').count(), 0);
  });
});

test('the subtitle says the agent is unreachable once it stops, and the dashboard stays', async () => {
  await withDashboard(farm(), {}, async (page, agent) => {
    await agent.close();
    await page.locator('#sub', { hasText: 'Vigla\'ye ulaşılamıyor' }).waitFor({ timeout: 9000 });
    assert.equal(await page.isVisible('#dash'), true);
    assert.equal(await cardNames(page).then((n) => n.length), 4);
  }, ['/api/panel']);
});

test('screenshots in light, dark and at 390 px', async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  for (const [name, options] of [
    ['light', {}],
    ['dark', { colorScheme: 'dark' }],
    ['narrow-390', { width: 390, height: 844 }],
  ]) {
    await withDashboard(farm(), options, async (page) => {
      await page.waitForTimeout(700); // let the progress bars finish sliding
      await page.screenshot({ path: `${ARTIFACTS}panel-${name}.png`, fullPage: true });
      if (name === 'narrow-390') {
        assert.equal(await page.isVisible('#account'), false, 'the account chip is hidden on phones');
        const cols = await computed(page.locator('.stats'), 'gridTemplateColumns');
        assert.equal(cols.split(' ').length, 2, 'two summary cards per row');
      }
    });
  }
});
