// The frame of the page: before the first state, the two views, the side column,
// the advanced area and the update banner.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserPerFile, calm, clone, fixture } from './helpers.mjs';

const open = browserPerFile();

const text = (dash, selector) => dash.page.locator(selector).textContent();
const shown = (dash, selector) => dash.page.locator(selector).isVisible();

function notInstalled(state) {
  for (const app of state.apps) {
    Object.assign(app, { status: 'not installed', tone: 'off', installed: false, canStop: false, canRemove: false, canBackup: false });
  }
  return state;
}

test('before the first state the page reads the state and says only "ready"', async () => {
  const dash = await open();
  assert.equal(await text(dash, '#runtime-title'), 'Reading the state ...');
  assert.equal(await dash.page.locator('#runtime-dot').getAttribute('class'), 'dot');
  assert.equal(await shown(dash, '#view-body'), false);
  assert.equal(await shown(dash, '#advanced-toggle'), false);
  assert.equal(await dash.page.title(), 'Veltmar AI Kuvo');
  assert.equal(await dash.page.locator('html').getAttribute('lang'), 'en');
  assert.deepEqual(await dash.sent(), ['ready']);
  await calm(dash);
});

test('the view is the installed one while the runtime is unknown, then decided once', async (t) => {
  await t.test('nothing installed: store once the runtime is known, and it stays', async () => {
    const dash = await open();
    await dash.render(fixture('state-reading'));
    assert.equal(await dash.page.locator('#show-installed').getAttribute('aria-pressed'), 'true');
    assert.equal(await text(dash, '#view-title'), 'Installed Apps');
    assert.equal(await text(dash, '#cards'), 'Reading the state ...');

    const known = notInstalled(fixture('state-apps'));
    await dash.render(known);
    assert.equal(await dash.page.locator('#show-store').getAttribute('aria-pressed'), 'true');
    assert.equal(await dash.page.locator('#show-installed').getAttribute('aria-pressed'), 'false');
    assert.equal(await text(dash, '#view-title'), 'App Store');
    assert.equal(await text(dash, '#view-lead'),
      'Tools the Kuvo can install and run on this computer, each with a fixed version. A card says where an app comes from.');

    await dash.render(fixture('state-apps'));
    assert.equal(await text(dash, '#view-title'), 'App Store', 'the view changes only by the user\'s choice');
    await calm(dash);
  });

  await t.test('something installed: the installed view; emptied later, it offers the store', async () => {
    const dash = await open();
    await dash.render(fixture('state-apps'));
    assert.equal(await text(dash, '#view-title'), 'Installed Apps');
    assert.equal(await text(dash, '#view-lead'), 'The local tools already prepared on this computer.');
    assert.deepEqual(await dash.cardIds(), ['n8n', 'gitea', 'open-webui', 'wiki', 'board']);

    await dash.render(notInstalled(fixture('state-apps')));
    assert.equal(await text(dash, '#view-title'), 'Installed Apps');
    assert.equal(await text(dash, '#cards .empty p'), 'Nothing is installed yet. Pick an app in the App Store.');
    await dash.page.getByRole('button', { name: 'Open the App Store', exact: true }).click();
    assert.equal(await text(dash, '#view-title'), 'App Store');
    assert.equal((await dash.cardIds()).length, 7);
    assert.deepEqual(await dash.fresh(), ['ready'], 'switching views sends nothing');
    await calm(dash);
  });
});

test('after a read that found no runtime every app is not known and no count is claimed, until a read finds it', async () => {
  const dash = await open();
  const failed = { ...fixture('state-reading'), runtimeOk: false, note: 'Podman is installed but did not answer (no answer in time).' };
  await dash.render(failed);
  assert.equal(await text(dash, '#view-title'), 'Installed Apps');
  assert.deepEqual(await dash.cardIds(), ['n8n', 'gitea', 'ollama']);
  assert.deepEqual(await dash.page.locator('#cards .status').allTextContents(), Array(3).fill('not known'));
  assert.deepEqual(await dash.page.locator('#summary li').allTextContents(), ['? running', '? not running', '? installed apps']);
  assert.deepEqual([await text(dash, '#count-running'), await text(dash, '#count-installed')], ['?', '?']);
  assert.equal(await text(dash, '#note'), 'Podman is installed but did not answer (no answer in time).');
  await dash.page.getByRole('button', { name: 'App Store', exact: true }).click();
  assert.deepEqual(await dash.page.locator('#summary li').allTextContents(), ['3 apps', '? installed']);
  await dash.page.getByRole('button', { name: 'Installed Apps', exact: true }).click();

  // The view is decided by the first read that finds the runtime.
  await dash.render(fixture('state-apps'));
  assert.equal(await text(dash, '#view-title'), 'Installed Apps');
  assert.deepEqual(await dash.page.locator('#summary li').allTextContents(), ['2 running', '3 not running', '5 installed apps']);
  const fresh = await open();
  await fresh.render(failed);
  await fresh.render(notInstalled(fixture('state-apps')));
  assert.equal(await text(fresh, '#view-title'), 'App Store');
  await calm(fresh);
  await calm(dash);
});

test('the summary counts in both views and in the side panel', async () => {
  const dash = await open();
  await dash.render(fixture('state-apps'));
  const summary = () => dash.page.locator('#summary li').allTextContents();
  assert.deepEqual(await summary(), ['2 running', '3 not running', '5 installed apps']);
  assert.deepEqual(await dash.page.locator('#summary strong').allTextContents(), ['2', '3', '5']);
  assert.equal(await text(dash, '#count-running'), '2');
  assert.equal(await text(dash, '#count-installed'), '5');

  await dash.page.getByRole('button', { name: 'App Store', exact: true }).click();
  assert.deepEqual(await summary(), ['7 apps', '5 installed']);
  await dash.shelves(fixture('shelves-report'));
  assert.deepEqual(await summary(), ['9 apps', '5 installed'], 'offers count as apps');
  assert.equal(await shown(dash, '#shelves-section'), true);
  assert.equal(await shown(dash, '#file-section'), true);

  await dash.page.getByRole('button', { name: 'Installed Apps', exact: true }).click();
  assert.equal(await shown(dash, '#shelves-section'), false);
  assert.equal(await shown(dash, '#file-section'), false);
  assert.equal(await shown(dash, '#shelf-bar'), false);
  await calm(dash);
});

test('the runtime line and the note follow the state', async () => {
  const dash = await open();
  const state = fixture('state-apps');
  await dash.render(state);
  assert.equal(await text(dash, '#runtime-title'), 'Local apps can run');
  assert.equal(await dash.page.locator('#runtime-dot').getAttribute('class'), 'dot ok');
  assert.equal(await text(dash, '#note'), 'Gitea is stopped.');
  assert.equal(await text(dash, '#version'), '0.2.0-alpha.15');

  await dash.render({ ...state, runtimeOk: false, note: 'Podman is not installed.' });
  assert.equal(await text(dash, '#runtime-title'), 'Local apps cannot run yet');
  assert.equal(await dash.page.locator('#runtime-dot').getAttribute('class'), 'dot bad');
  assert.equal(await text(dash, '#note'), 'Podman is not installed.');
  await calm(dash);
});

test('the side buttons send their messages; "Set up Podman" shows only with the setup flag', async () => {
  const dash = await open();
  const state = fixture('state-apps');
  await dash.render(state);
  assert.equal(await shown(dash, '#setup'), false);
  await dash.render({ ...state, setup: true });
  await dash.page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await dash.page.getByRole('button', { name: 'Open the data folder', exact: true }).click();
  await dash.page.getByRole('button', { name: 'Set up Podman', exact: true }).click();
  assert.deepEqual(await dash.sent(), ['ready', 'refresh', 'data', 'setup']);
  await calm(dash);
});

test('the advanced area: its toggle, the terminal and the Podman Desktop question', async (t) => {
  const dash = await open();
  const state = fixture('state-apps');
  const toggle = dash.page.locator('#advanced-toggle');
  await dash.fresh();

  await t.test('closed at first, opened and closed by its toggle', async () => {
    await dash.render(state);
    assert.equal(await toggle.isVisible(), true);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await text(dash, '#advanced-sign'), '+');
    assert.equal(await shown(dash, '#advanced'), false);
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await text(dash, '#advanced-sign'), '−');
    assert.equal(await shown(dash, '#advanced'), true);
    await toggle.click();
    assert.equal(await shown(dash, '#advanced'), false);
    await toggle.click();
  });

  await t.test('the terminal button names the runtime', async () => {
    assert.equal(await text(dash, '#terminal'), 'Open a Podman terminal');
    await dash.render({ ...state, runtime: 'Docker', desktop: '' });
    assert.equal(await text(dash, '#terminal'), 'Open a Docker terminal');
    await dash.page.getByRole('button', { name: 'Look for a newer version', exact: true }).click();
    await dash.page.getByRole('button', { name: 'Open a Docker terminal', exact: true }).click();
    assert.deepEqual(await dash.fresh(), ['update-look', 'terminal']);
    assert.equal(await shown(dash, '#desktop'), false, 'no Podman Desktop offer with Docker');
    assert.equal(await shown(dash, '#desktop-note'), false);
  });

  await t.test('"Get Podman Desktop" asks first; yes sends "desktop-get", "Not now" nothing', async () => {
    await dash.render(state);
    await dash.page.getByRole('button', { name: 'Get Podman Desktop', exact: true }).click();
    assert.equal(await text(dash, '#desktop-question'),
      'The Kuvo does not install Podman Desktop on this system. Its download page opens in your browser.');
    assert.equal(await text(dash, '#desktop-note'),
      'Podman Desktop shows the containers, images, volumes and logs behind your apps. It is a program of its own from the makers of Podman. The Kuvo works without it.');
    assert.deepEqual(await dash.fresh(), []);
    await dash.render(state);
    assert.equal(await shown(dash, '#desktop-ask'), true, 'a redraw keeps the question');
    await dash.page.getByRole('button', { name: 'Not now', exact: true }).click();
    assert.equal(await shown(dash, '#desktop-ask'), false);
    assert.deepEqual(await dash.fresh(), []);
    await dash.page.getByRole('button', { name: 'Get Podman Desktop', exact: true }).click();
    await dash.page.getByRole('button', { name: 'Open the download page', exact: true }).click();
    assert.equal(await shown(dash, '#desktop-ask'), false);
    assert.deepEqual(await dash.fresh(), ['desktop-get']);
  });

  await t.test('"Open Podman Desktop" sends "desktop" at once', async () => {
    await dash.render({ ...state, desktop: 'open' });
    await dash.page.getByRole('button', { name: 'Open Podman Desktop', exact: true }).click();
    assert.equal(await shown(dash, '#desktop-ask'), false);
    assert.deepEqual(await dash.fresh(), ['desktop']);
  });

  await t.test('without a terminal and an offer the toggle is hidden', async () => {
    await dash.render({ ...state, terminal: false, desktop: '' });
    assert.equal(await toggle.isVisible(), false);
    assert.equal(await shown(dash, '#advanced'), false);
  });
  await calm(dash);
});

test('the update banner in its three states', async () => {
  const dash = await open();
  const state = fixture('state-apps');
  await dash.render(state);
  assert.equal(await shown(dash, '#update-banner'), false);
  const button = dash.page.locator('#update-button');
  const cases = [
    [{ version: '0.3.0', busy: false, problem: null }, 'Updating takes a few seconds. Your apps keep running and their data stays.', 'Update now', false],
    [{ version: '0.3.0', busy: true, problem: null }, 'Fetching it and putting it in place. The window closes and comes back by itself.', 'Updating ...', true],
    [{ version: '0.3.0', busy: false, problem: 'The download was cut off.' }, 'The download was cut off.', 'Try again', false],
  ];
  for (const [update, words, label, disabled] of cases) {
    await dash.render({ ...clone(state), update });
    assert.equal(await text(dash, '#update-title'), 'Version 0.3.0 of the Kuvo is out.');
    assert.equal(await text(dash, '#update-text'), words);
    assert.equal(await text(dash, '#update-label'), label);
    assert.equal(await button.textContent(), label + '→');
    assert.equal(await button.isDisabled(), disabled);
  }
  assert.equal(await dash.page.locator('#update-text').getAttribute('class'), 'problem selectable');
  await button.click();
  assert.deepEqual(await dash.fresh(), ['ready', 'update']);
  await calm(dash);
});

test('the frame\'s fixed words, as shown', async () => {
  const dash = await open();
  await dash.render(fixture('state-apps'));
  await dash.shelves(fixture('shelves-report'));
  await dash.page.locator('#show-store').click();
  // innerText: the words as they appear, so that a text-transform counts too.
  const shown = await dash.page.evaluate(() => Object.fromEntries([
    '.brand-name', '#show-installed', '#show-store', '#system-heading', '.counts', '.eyebrow',
    '#shelves-heading', '#shelves-section > .lead', '#file-heading', '#file-section > .lead',
    '#choose-file', '#check', '#shelf-add', '.foot',
  ].map((selector) => [selector, document.querySelector(selector).innerText])));
  assert.deepEqual(shown, {
    '.brand-name': 'Veltmar AI Kuvo',
    '#show-installed': 'Installed Apps',
    '#show-store': 'App Store',
    '#system-heading': 'Local app system',
    '.counts': 'Running\n2\nInstalled\n5',
    '.eyebrow': 'Private and local',
    '#shelves-heading': 'Shelves',
    '#shelves-section > .lead': 'A shelf is a list of apps on the web, for example the one of your course. The Kuvo fetches a shelf only when you press a button here, and installs nothing from it before you say so.',
    '#file-heading': 'Add an app from a file',
    '#file-section > .lead': 'An app is a recipe: a Compose file. Someone can send you one, or you write your own.',
    '#choose-file': 'Choose a file',
    '#check': 'Check it',
    '#shelf-add': 'Add this shelf',
    '.foot': 'Veltmar AI Kuvo / local only\nClosing this window stops nothing',
  });
  await calm(dash);
});

test('only error texts, addresses and fields can be selected; the context menu only in text fields', async () => {
  const dash = await open();
  await dash.render({ ...fixture('state-apps'), update: { version: '0.3.0', busy: false, problem: 'The download was cut off.' } });
  await dash.shelves(fixture('shelves-report'));
  await dash.page.locator('#show-store').click();
  await dash.page.evaluate(() => {
    window.menus = [];
    window.addEventListener('contextmenu', (event) => window.menus.push(!event.defaultPrevented));
  });
  const selected = async (selector) => {
    await dash.page.evaluate(() => getSelection().removeAllRanges());
    await dash.page.locator(selector).first().click({ clickCount: 3 });
    return dash.page.evaluate(() => String(getSelection()).trim() !== '');
  };
  const menu = async (selector) => {
    await dash.page.locator(selector).first().click({ button: 'right' });
    return dash.page.evaluate(() => window.menus.pop());
  };
  const texts = [
    ['#cards h3', false], ['#cards .about', false], ['#view-lead', false], ['#summary', false],
    ['#shelf-list .shelf-name', false], ['#shelf-list .shelf-line', false], ['.foot', false],
    ['#update-title', false], ['#update-text', true], ['#shelf-list .shelf-address', true],
    ['#shelf-list .error', true], ['#shelf-list .recipe-row .error', true],
  ];
  for (const [selector, can] of texts) {
    assert.equal(await selected(selector), can, `select ${selector}`);
    assert.equal(await menu(selector), false, `menu ${selector}`);
  }
  for (const field of ['#shelf-address', '#recipe-text']) {
    assert.equal(await dash.page.locator(field).evaluate((element) => getComputedStyle(element).userSelect), 'text', field);
    assert.equal(await menu(field), true, `menu ${field}`);
  }

  await dash.made(fixture('made-items'));
  assert.equal(await selected('#passwords-title'), false);
  assert.equal(await selected('#passwords-text code'), true, 'the settings file\'s path');
  assert.equal(await menu('#passwords-text'), false);
  assert.equal(await dash.page.locator('#passwords-items input').first()
    .evaluate((element) => getComputedStyle(element).userSelect), 'text');
  assert.equal(await menu('#passwords-items input'), true);
  await dash.page.keyboard.press('Escape');
  await calm(dash);
});
