import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, MARKER } from './lib/agent.mjs';
import { openPanel } from './lib/browser.mjs';
import { visibleViews, text, card } from './lib/views.mjs';
import { devPrinter } from './lib/printers.mjs';
import { startAccount } from './lib/account.mjs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';

const DASHBOARD = ['dash', 'account', 'btnReload', 'btnLogout'];

// One agent and one browser per test; the page must end without console
// errors (beyond the failed requests the test causes) and without loading
// anything from elsewhere.
async function withPanel(agentOptions, fn, expectedFailures = []) {
  const agent = await startAgent(agentOptions);
  let panel;
  try {
    panel = await openPanel(agent.url);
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

async function setUpPanelPassword(agent, password) {
  const res = await fetch(`${agent.url}api/panel/setup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [MARKER.header]: MARKER.value },
    body: JSON.stringify({ code: agent.setupCode, password }),
  });
  assert.equal(res.status, 200, await res.text());
}

test('network mode without a panel password shows only the setup view', async () => {
  await withPanel({ network: true }, async (page) => {
    await page.locator('#panelSetup').waitFor();
    assert.deepEqual(await visibleViews(page), ['panelSetup']);
    assert.equal(await text(page, '#sub'), '');
  });
});

test('a wrong setup code shows the agent\'s message; the right one leads to account sign-in', async () => {
  await withPanel({ network: true }, async (page, agent) => {
    assert.match(agent.setupCode, /^\d{6}$/);
    const wrong = agent.setupCode === '000000' ? '000001' : '000000';
    await page.locator('#panelSetup').waitFor();
    await page.fill('#psCode', wrong);
    await page.fill('#psNew', 'uzun-bir-sifre');
    await page.click('#btnPs');
    await page.locator('#psErr', { hasText: /\S/ }).waitFor();
    assert.equal(await text(page, '#psErr'), 'Kurulum kodu hatalı.');
    // The machine itself is counted by its own address, not its network.
    await page.locator('#psWrong', { hasText: /\S/ }).waitFor();
    assert.equal(await text(page, '#psWrong'), 'Yanlış kurulum kodu gelen ağlar: 127.0.0.1 (1)');
    assert.equal(await page.inputValue('#psNew'), '', 'the new password is not left in the field');
    assert.deepEqual(await visibleViews(page), ['panelSetup']);

    // Too short a password: the agent's own message, and the code stays good.
    await page.fill('#psCode', agent.setupCode);
    await page.fill('#psNew', 'kisa');
    await page.click('#btnPs');
    await page.locator('#psErr', { hasText: 'Panel şifresi en az 8 karakter olmalı.' }).waitFor();

    await page.fill('#psNew', 'uzun-bir-sifre');
    await page.click('#btnPs');
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0');

    // The session cookie carries over a reload of the page.
    await page.reload();
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
  }, ['/api/panel/setup']);
});

test('setup leads straight to the dashboard when a development printers file is in use', async () => {
  const printers = [devPrinter(1, 'K1 Max')];
  await withPanel({ network: true, printers }, async (page, agent) => {
    await page.locator('#panelSetup').waitFor();
    await page.fill('#psCode', agent.setupCode);
    await page.fill('#psNew', 'uzun-bir-sifre');
    await page.press('#psNew', 'Enter');
    await page.locator('#dash').waitFor();
    assert.deepEqual(await visibleViews(page), DASHBOARD);
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0 · 1 yazıcı izleniyor');
  });
});

test('panel login refuses a wrong password and opens with the right one', async () => {
  await withPanel({ network: true, printers: [devPrinter(1, 'K1 Max')] }, async (page, agent) => {
    await setUpPanelPassword(agent, 'panel-sifresi-9');
    await page.reload();
    await page.locator('#panelLogin').waitFor();
    assert.deepEqual(await visibleViews(page), ['panelLogin']);
    assert.equal(await text(page, '#sub'), '');

    await page.fill('#plPw', 'yanlis-sifre');
    await page.click('#btnPl');
    await page.locator('#plErr', { hasText: /\S/ }).waitFor();
    assert.equal(await text(page, '#plErr'), 'Panel şifresi hatalı.');
    assert.equal(await page.inputValue('#plPw'), '');

    await page.fill('#plPw', 'panel-sifresi-9');
    await page.press('#plPw', 'Enter');
    await page.locator('#dash').waitFor();
    assert.deepEqual(await visibleViews(page), DASHBOARD);
  }, ['/api/panel/login']);
});

test('local-only mode never asks for a panel password', async () => {
  await withPanel({ network: false }, async (page) => {
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
    assert.equal(await text(page, '#sub'), 'Sürüm 0.4.0');
  });
});

test('the sign-in view says when the build has no account key, and what to do', async () => {
  // The builds of the tests are made without a key; the account tests give
  // one in the environment, as a user can.
  await withPanel({ network: false, env: { VIGLA_FIREBASE_API_KEY: '' } }, async (page) => {
    await page.locator('#login').waitFor();
    await page.locator('#noAccountKey').waitFor();
    assert.match(await text(page, '#noAccountKey'), /^Bu derlemede hesap hizmeti yapılandırılmamış \(Web API anahtarı yok\)/);
    assert.match(await text(page, '#noAccountKey'), /VIGLA_FIREBASE_API_KEY/);
  });
  await withPanel({ network: false, env: { VIGLA_FIREBASE_API_KEY: 'any-key' } }, async (page) => {
    await page.locator('#login').waitFor();
    assert.equal(await page.isVisible('#noAccountKey'), false);
  });
});

test('account sign-in shows the agent\'s refusal in its error line and resets the form', async () => {
  await withPanel({ network: false }, async (page) => {
    await page.locator('#login').waitFor();
    await page.fill('#email', '   ');
    await page.fill('#password', 'bir-sifre');
    await page.press('#password', 'Enter');
    await page.locator('#loginErr', { hasText: /\S/ }).waitFor();
    assert.equal(await text(page, '#loginErr'), 'E-posta ve şifre gerekli.');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await text(page, '#btnLogin'), 'Giriş yap');
    assert.equal(await page.isEnabled('#btnLogin'), true);
    assert.deepEqual(await visibleViews(page), ['login']);
  }, ['/api/login']);
});

test('account sign-in refuses a wrong password, then shows the account\'s printers', async () => {
  const email = 'atolye@example.com';
  const account = await startAccount({ email, password: 'dogru-sifre', printers: [devPrinter(3, 'Hesaptaki K1')] });
  try {
    await withPanel({ network: false, env: account.env }, async (page) => {
      await page.locator('#login').waitFor();
      await page.fill('#email', email);
      await page.fill('#password', 'yanlis-sifre');
      await page.click('#btnLogin');
      await page.locator('#loginErr', { hasText: /\S/ }).waitFor();
      assert.equal(await text(page, '#loginErr'), 'Şifre hatalı.');
      assert.deepEqual(await visibleViews(page), ['login']);

      await page.fill('#password', 'dogru-sifre');
      await page.click('#btnLogin');
      await page.locator('#dash').waitFor();
      assert.deepEqual(await visibleViews(page), DASHBOARD);
      assert.equal(await text(page, '#accountText'), email);
      await card(page, 'Hesaptaki K1').waitFor();

      await page.click('#btnLogout');
      await page.locator('#login').waitFor();
      assert.deepEqual(await visibleViews(page), ['login']);
    }, ['/api/login']);
  } finally {
    await account.close();
  }
});

test('events that wait for the account are told with their reason until they are written', async () => {
  const email = 'bekleyen@example.com';
  const account = await startAccount({ email, password: 'dogru-sifre' });
  const faults = (method, body) => fetch(`http://${account.env.FIRESTORE_EMULATOR_HOST}/_emulator/faults`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  let agent;
  let panel;
  try {
    agent = await startAgent({ network: false, env: account.env });
    const outbox = async () => (await (await fetch(`${agent.url}api/status`)).json()).outbox;
    const login = await fetch(`${agent.url}api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [MARKER.header]: MARKER.value },
      body: JSON.stringify({ email, password: 'dogru-sifre' }),
    });
    assert.equal(login.status, 200, await login.text());
    assert.deepEqual(await outbox(), { dropped: 0, events: 0, lastError: '', liveJobs: 0, oldestSeconds: 0 });

    // An earlier agent left an event of ten minutes ago, and the store
    // fails every write when this one starts.
    await agent.stop();
    const created = new Date(Date.now() - 10 * 60 * 1000).toISOString();
    await writeFile(join(agent.dataDir, 'pending_events.json'), JSON.stringify([{
      body: 'Benchy', created, printerId: 'p1', printerName: 'Atölye', type: 'print_finished',
    }]));
    assert.equal((await faults('POST', { method: 'POST', status: 503, times: -1 })).status, 200);
    await agent.restart();

    panel = await openPanel(agent.url);
    const { page } = panel;
    await page.locator('#dash').waitFor();
    await page.locator('#outboxNotice').waitFor();
    assert.equal(await text(page, '#outboxNotice'), '1 olay hesaba yazılmayı bekliyor · son hata: Firestore yazma hatası 503');
    const waiting = await outbox();
    assert.ok(waiting.oldestSeconds >= 600, JSON.stringify(waiting));
    assert.deepEqual({ ...waiting, oldestSeconds: 0 },
      { dropped: 0, events: 1, lastError: 'Firestore yazma hatası 503', liveJobs: 0, oldestSeconds: 0 });

    // The store is back: a later attempt writes it and the notice goes.
    assert.equal((await faults('DELETE')).status, 200);
    await page.locator('#outboxNotice').waitFor({ state: 'hidden', timeout: 120000 });
    assert.deepEqual(await outbox(), { dropped: 0, events: 0, lastError: '', liveJobs: 0, oldestSeconds: 0 });
    assert.deepEqual(panel.faults(), []);
    assert.deepEqual(panel.outsideRequests, []);
  } catch (err) {
    if (agent) err.message += `\n--- agent output ---\n${agent.output}`;
    throw err;
  } finally {
    await panel?.close();
    await agent?.close();
    await account.close();
  }
});
