// What the page shows, read the way a user sees it.
export const VIEW_IDS = ['panelSetup', 'panelLogin', 'login', 'dash', 'account', 'btnReload', 'btnLogout'];

export async function visibleViews(page) {
  const shown = [];
  for (const id of VIEW_IDS) {
    if (await page.locator(`#${id}`).isVisible()) shown.push(id);
  }
  return shown;
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// The card of the printer with this exact name.
export function card(page, name) {
  return page.locator('.pcard').filter({ has: page.locator('.p-name', { hasText: name }) });
}

export async function cardNames(page) {
  return page.locator('#printers .p-name').allTextContents();
}

export async function computed(locator, property) {
  return locator.evaluate((el, p) => getComputedStyle(el)[p], property);
}
