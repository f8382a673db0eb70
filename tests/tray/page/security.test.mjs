// Everything the page shows may come from a stranger's shelf. Hostile texts in
// every field must stay text: no element, no script, no message nobody asked for,
// no request and no navigation.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { browserPerFile, calm, fixture, pageFile } from './helpers.mjs';

const open = browserPerFile();

const HOSTILE = [
  '<img src=x onerror="window.ipc.postMessage(\'pwned\')">',
  '</script><script>window.ipc.postMessage(\'pwned\')</script>',
  '" autofocus onfocus="window.ipc.postMessage(\'pwned\')" x="',
  '\' onmouseover=\'window.ipc.postMessage("pwned")\' x=\'',
  'javascript:window.ipc.postMessage(\'pwned\')',
  '<svg onload="window.ipc.postMessage(\'pwned\')"></svg>',
  '<a href="https://example.org/">a link</a><style>body{display:none}</style>',
  '</dialog><dialog open>\u2028\u2029 \\ <iframe src="https://example.org/">',
];

// Every text of a value, replaced by hostile ones; flags, numbers and words that
// steer the page (tone, state, kind) stay as they are.
const STEERING = new Set(['tone', 'state', 'kind', 'desktop']);
function poison(value, counter = { n: 0 }) {
  if (Array.isArray(value)) return value.map((item) => poison(item, counter));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) =>
      [key, STEERING.has(key) ? item : poison(item, counter)]));
  }
  if (typeof value === 'string') return HOSTILE[counter.n++ % HOSTILE.length];
  return value;
}

// The JSON as the program writes it: "<" and the two line separators escaped.
function programJson(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

function hostileState() {
  const state = poison(fixture('state-apps'));
  state.runtimeOk = true;
  state.update = { version: HOSTILE[0], busy: false, waiting: false, problem: HOSTILE[1] };
  return state;
}

function hostileShelves() {
  const report = poison(fixture('shelves-report'));
  // Offers need distinct ids to get cards.
  report.shelves.forEach((shelf, s) => shelf.recipes.forEach((recipe, r) => {
    if (recipe.id !== null) recipe.id = `${HOSTILE[(s + r) % HOSTILE.length]} ${s}.${r}`;
  }));
  return report;
}

// What a hostile text could have made of the page.
function damage() {
  const unexpected = [...document.querySelectorAll('img, iframe, object, embed, a, link, meta[http-equiv="refresh"], base, form, [autofocus]')]
    .map((element) => `<${element.tagName.toLowerCase()}>`);
  for (const element of document.querySelectorAll('*')) {
    for (const attribute of element.attributes) {
      if (attribute.name.startsWith('on')) unexpected.push(`${element.tagName} ${attribute.name}`);
    }
  }
  return {
    unexpected,
    scripts: document.scripts.length,
    styles: document.querySelectorAll('style').length,
    svgs: document.querySelectorAll('svg').length,
    dialogs: document.querySelectorAll('dialog').length,
    openDialogs: document.querySelectorAll('dialog[open]').length,
    bodyShown: getComputedStyle(document.body).display !== 'none',
  };
}

const UNHARMED = { unexpected: [], scripts: 1, styles: 1, svgs: 1, dialogs: 2, openDialogs: 0, bodyShown: true };

test('the page text uses no HTML sinks, no links and the strict policy', () => {
  const page = readFileSync(pageFile, 'utf8');
  // The names are put together here, so that a search of the tree for them finds only real uses.
  const html = 'HTML';
  for (const sink of [`inner${html}`, `outer${html}`, `insertAdjacent${html}`, 'document.' + 'write', 'eval(',
    'new Function', 'location', 'window.open', '<a ', 'href', 'src=', 'url(', '@import']) {
    assert.equal(page.includes(sink), false, sink);
  }
  assert.ok(page.includes('<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'; script-src \'unsafe-inline\'">'));
});

test('hostile texts in every field of every entry point stay text', async () => {
  const dash = await open();
  const state = hostileState();
  const report = hostileShelves();
  await dash.call('render', programJson(state));
  await dash.call('shelves', programJson(report));
  await dash.page.locator('#show-store').click();
  await dash.page.locator('#advanced-toggle').click();
  await dash.page.locator('#recipe-text').fill('name: x');
  await dash.page.getByRole('button', { name: 'Check it', exact: true }).click();
  const preview = poison(fixture('outcome-preview'));
  await dash.call('outcome', programJson(preview));
  assert.equal(await dash.page.locator('#preview-shows').textContent(), preview.shows);
  assert.deepEqual(await dash.page.evaluate(damage), UNHARMED);
  await dash.page.getByRole('button', { name: 'Check it', exact: true }).click();
  await dash.call('outcome', programJson(poison(fixture('outcome-error'))));
  assert.deepEqual(await dash.page.evaluate(damage), UNHARMED);

  // The texts arrive whole, as text.
  assert.equal(await dash.page.locator('#note').textContent(), state.note);
  assert.equal(await dash.page.locator('#terminal').textContent(), `Open a ${state.runtime} terminal`);
  assert.equal(await dash.page.locator('#update-text').textContent(), state.update.problem);
  const names = await dash.page.locator('#cards h3').allTextContents();
  assert.deepEqual(names.slice(0, state.apps.length), state.apps.map((app) => app.name));
  assert.equal(await dash.page.locator('#file-error').textContent(), HOSTILE.find((text) => text === poison(fixture('outcome-error')).error));

  // Moving over everything and focusing every control runs none of it.
  for (const card of await dash.page.locator('#cards .card').all()) await card.hover();
  await dash.page.evaluate(() => document.querySelectorAll('button, input, textarea').forEach((element) => element.focus()));
  assert.deepEqual(await dash.sent(), ['ready', 'preview:name: x', 'preview:name: x']);

  // A press sends exactly the stranger's id or address that belongs to it, nothing more.
  const first = state.apps[0];
  const cards = dash.page.locator('#cards .card');
  await cards.first().getByRole('button', { name: `Stop, ${first.name}`, exact: true }).click();
  const offer = report.shelves[1].recipes[2];
  await cards.nth((await dash.cardIds()).indexOf(offer.id))
    .getByRole('button', { name: `Install, ${offer.name}`, exact: true }).click();
  assert.equal(await dash.page.locator('#confirm-title').textContent(), `Install ${offer.name}?`);
  assert.equal(await dash.page.locator('#confirm-shows').textContent(), offer.shows);
  assert.deepEqual(await dash.page.evaluate(damage), { ...UNHARMED, openDialogs: 1 });
  await dash.page.getByRole('button', { name: 'Install and open', exact: true }).click();
  assert.deepEqual((await dash.fresh()).slice(3), [`stop:${first.id}`, `shelf-install:${offer.address}`]);

  await dash.call('made', programJson(poison(fixture('made-items'))));
  const made = poison(fixture('made-items'));
  assert.equal(await dash.page.locator('#passwords-title').textContent(), `Passwords of ${made.name}`);
  assert.equal(await dash.page.getByLabel(made.items[0].key, { exact: true }).inputValue(), made.items[0].value);
  assert.deepEqual(await dash.page.evaluate(damage), { ...UNHARMED, openDialogs: 1 });
  await dash.page.keyboard.press('Escape');
  assert.deepEqual(await dash.fresh(), []);
  await calm(dash);
});

test('a "javascript:" address opens through a message and never in the page', async () => {
  const dash = await open();
  const state = fixture('state-apps');
  state.apps[0].address = 'javascript:window.ipc.postMessage(\'pwned\')//';
  await dash.call('render', programJson(state));
  const main = dash.page.getByRole('button', { name: 'Open javascript:window.ipc.postMessage(\'pwned\')/, n8n', exact: true });
  await main.click();
  assert.deepEqual(await dash.fresh(), ['ready', 'open:n8n']);
  assert.equal(await dash.page.evaluate(() => document.location.href), (await dash.page.url()));
  await calm(dash);
});
