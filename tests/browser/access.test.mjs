import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFixture } from './fixture_server.mjs';
import { openPanel } from './lib/browser.mjs';
import { visibleViews, text } from './lib/views.mjs';

function freshState(over = {}) {
  return { network: true, password: '', setupCode: '482913', signedIn: false, email: 'ayse@example.com',
    accountPassword: 'dogru-sifre-1', printers: [], events: [], ...over };
}

async function withPanel(state, fn, expectedFailures = []) {
  const agent = await startFixture(state);
  const panel = await openPanel(agent.url);
  try {
    await fn(panel.page, agent);
    assert.deepEqual(panel.faults(expectedFailures), []);
    assert.deepEqual(panel.outsideRequests, []);
  } finally {
    await panel.close();
    await agent.close();
  }
}

test('network mode without a panel password shows only the setup view', async () => {
  await withPanel(freshState(), async (page) => {
    await page.locator('#panelSetup').waitFor();
    assert.deepEqual(await visibleViews(page), ['panelSetup']);
    assert.equal(await text(page, '#sub'), '');
  });
});

test('a wrong setup code shows the agent\'s message; the right one leads to account sign-in', async () => {
  await withPanel(freshState(), async (page) => {
    await page.locator('#panelSetup').waitFor();
    await page.fill('#psCode', '000000');
    await page.fill('#psNew', 'uzun-bir-sifre');
    await page.click('#btnPs');
    await page.locator('#psErr', { hasText: 'Kurulum kodu hatalı.' }).waitFor();
    assert.equal(await page.inputValue('#psNew'), '', 'the new password is not left in the field');
    assert.deepEqual(await visibleViews(page), ['panelSetup']);

    await page.fill('#psCode', '482913');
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

test('setup leads straight to the dashboard when the printer list needs no account', async () => {
  await withPanel(freshState({ signedIn: true }), async (page) => {
    await page.locator('#panelSetup').waitFor();
    await page.fill('#psCode', '482913');
    await page.fill('#psNew', 'uzun-bir-sifre');
    await page.press('#psNew', 'Enter');
    await page.locator('#dash').waitFor();
    assert.deepEqual(await visibleViews(page), ['dash', 'account', 'btnReload', 'btnLogout']);
  });
});

test('panel login refuses a wrong password and opens with the right one', async () => {
  await withPanel(freshState({ password: 'panel-sifresi-9' }), async (page) => {
    await page.locator('#panelLogin').waitFor();
    assert.deepEqual(await visibleViews(page), ['panelLogin']);
    await page.fill('#plPw', 'yanlis-sifre');
    await page.click('#btnPl');
    await page.locator('#plErr', { hasText: 'Panel şifresi hatalı.' }).waitFor();
    assert.equal(await page.inputValue('#plPw'), '');

    await page.fill('#plPw', 'panel-sifresi-9');
    await page.press('#plPw', 'Enter');
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
  }, ['/api/panel/login']);
});

test('account sign-in shows the account\'s refusal, then signs in and out', async () => {
  await withPanel(freshState({ network: false }), async (page) => {
    await page.locator('#login').waitFor();
    await page.fill('#email', 'ayse@example.com');
    await page.fill('#password', 'yanlis');
    await page.click('#btnLogin');
    await page.locator('#loginErr', { hasText: /\S/ }).waitFor();
    assert.equal(await text(page, '#loginErr'), 'E-posta veya şifre hatalı.');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await text(page, '#btnLogin'), 'Giriş yap');
    assert.equal(await page.isEnabled('#btnLogin'), true);

    await page.fill('#password', 'dogru-sifre-1');
    await page.press('#password', 'Enter');
    await page.locator('#dash').waitFor();
    assert.deepEqual(await visibleViews(page), ['dash', 'account', 'btnReload', 'btnLogout']);
    assert.equal(await text(page, '#accountText'), 'ayse@example.com');

    await page.click('#btnLogout');
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
  }, ['/api/login']);
});

test('local-only mode never asks for a panel password', async () => {
  await withPanel(freshState({ network: false }), async (page) => {
    await page.locator('#login').waitFor();
    assert.deepEqual(await visibleViews(page), ['login']);
  });
});
