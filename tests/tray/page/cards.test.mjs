// The app cards: what each tone and status shows, the messages of each control,
// the stopwatch, the passwords dialog and the focus kept across redraws.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserPerFile, calm, clone, fixture, openStore } from './helpers.mjs';

const open = browserPerFile();

// What a card shows, read from the page.
function readCard(card) {
  const main = card.querySelector('.main-button');
  const stop = card.querySelector('button[data-kind="stop"]');
  return {
    glyph: card.querySelector('.glyph').textContent,
    accent: card.className.replace('card ', ''),
    // As shown: a text-transform would change the recipe's words.
    category: card.querySelector('.category').innerText,
    tags: [...card.querySelectorAll('.tag')].map((tag) => tag.textContent),
    status: card.querySelector('.status').textContent,
    dot: card.querySelector('.state .dot').className,
    main: main.firstChild.textContent,
    arrow: main.querySelector('.arrow').textContent,
    mainEnabled: !main.disabled,
    stop: stop ? (stop.disabled ? 'disabled' : 'enabled') : 'none',
    links: [...card.querySelectorAll('.links button')].map((link) => link.textContent),
  };
}

test('a card for each tone and status', async () => {
  const dash = await openStore(open);
  const read = {};
  for (const id of await dash.cardIds()) read[id] = await dash.card(id).evaluate(readCard);

  const expected = {
    n8n: { glyph: 'N8', accent: 'coral', category: 'Automation', tags: [], status: 'running', dot: 'dot ok',
      main: 'Open 127.0.0.1:5678', arrow: '↗', mainEnabled: true, stop: 'enabled', links: ['First steps', 'Lesson', 'Back up'] },
    gitea: { glyph: 'GI', accent: 'gold', category: 'Code', tags: [], status: 'stopped', dot: 'dot',
      main: 'Start and open', arrow: '→', mainEnabled: true, stop: 'disabled', links: ['First steps', 'Back up', 'Remove'] },
    'open-webui': { glyph: 'OP', accent: 'green', category: 'AI', tags: ['Uses Ollama'], status: 'starting ...', dot: 'dot busy',
      main: 'Start and open', arrow: '→', mainEnabled: false, stop: 'disabled', links: ['First steps', 'Lesson'] },
    ollama: { glyph: 'OL', accent: 'violet', category: 'AI', tags: [], status: 'not installed', dot: 'dot',
      main: 'Install and open', arrow: '→', mainEnabled: true, stop: 'none', links: ['First steps', 'Get the recommended model'] },
    wiki: { glyph: 'WI', accent: 'blue', category: 'Writing', tags: ['Kuvo shelf', '1 helper'], status: 'running', dot: 'dot ok',
      main: 'Open 127.0.0.1:8090', arrow: '↗', mainEnabled: true, stop: 'enabled', links: ['Passwords', 'Back up'] },
    notes: { glyph: 'NO', accent: 'coral', category: 'Writing', tags: ['From shelf.example.org', '2 helpers'], status: 'not installed', dot: 'dot',
      main: 'Install and open', arrow: '→', mainEnabled: true, stop: 'none', links: ['Take out of the list'] },
    board: { glyph: 'BO', accent: 'gold', category: 'Planning', tags: ['Not reviewed', 'Uses Wiki, Notes', '1 helper'], status: 'partly running', dot: 'dot',
      main: 'Start and open', arrow: '→', mainEnabled: true, stop: 'enabled', links: ['Passwords', 'Back up', 'Remove'] },
  };
  assert.deepEqual(read, expected);
  await calm(dash);
});

test('the main button strips the scheme and one last "/" of the address, and needs a ready app', async () => {
  const cases = [
    ['https://127.0.0.1:8443/admin/', 'ready', 'Open 127.0.0.1:8443/admin', '↗'],
    ['http://127.0.0.1:5678//', 'ready', 'Open 127.0.0.1:5678/', '↗'],
    ['', 'ready', 'Open', '→'],
    ['http://127.0.0.1:5678/', 'off', 'Start and open', '→'],
  ];
  const dash = await openStore(open);
  for (const [address, tone, label, arrow] of cases) {
    const state = fixture('state-apps');
    Object.assign(state.apps[0], { address, tone, open: tone === 'ready' ? 'Open' : 'Start and open' });
    await dash.render(state);
    const main = dash.card('n8n').locator('.main-button');
    assert.equal(await main.evaluate((button) => button.firstChild.textContent), label, address);
    assert.equal(await main.locator('.arrow').textContent(), arrow);
  }
  await calm(dash);
});

test('the hints of the tags and links', async () => {
  const dash = await openStore(open);
  const hints = await dash.page.locator('#cards [title]').evaluateAll((found) =>
    Object.fromEntries(found.map((element) => [element.textContent, element.title])));
  assert.deepEqual(hints, {
    'Kuvo shelf': 'Fetched from the Kuvo\'s own shelf at kuvo.veltmar.ai. The Kuvo team tries every recipe before it is put there.',
    'From shelf.example.org': 'Fetched from shelf.example.org. The Kuvo team did not review it.',
    'Not reviewed': 'Added from a file on this computer. Nobody has reviewed it.',
    '1 helper': 'Containers this app brings along, such as a database. Only the app reaches them.',
    '2 helpers': 'Containers this app brings along, such as a database. Only the app reaches them.',
    'First steps': 'Opens the website\'s page with a first task for this app, in your browser.',
    'Lesson': 'Opens the curriculum\'s lesson for this app, in your browser.',
    'Get the recommended model': 'Fetches the language model llama3.2:3b into Ollama, about 2 GB. Starts Ollama first if it is not running.',
    'Passwords': 'Shows the passwords the Kuvo made for this app when it first started.',
    'Back up': 'Copies the app\'s data and passwords into the folder “Veltmar AI Kuvo backups” in your user folder. A running app is stopped for the copy and started again.',
    'Remove': 'Removes the container. Data and settings stay.',
    'Take out of the list': 'Takes this added app out of the list. Its data is not touched.',
  });
  await calm(dash);
});

test('every card button is named after its app and sends its verb with the app id', async () => {
  const dash = await openStore(open);
  const names = await dash.page.locator('#cards button').evaluateAll((buttons) => buttons.map((button) => {
    const name = button.closest('.card').querySelector('h3').textContent;
    return button.getAttribute('aria-label').endsWith(', ' + name);
  }));
  assert.ok(names.length > 20 && names.every(Boolean));

  const presses = [
    ['Open 127.0.0.1:5678, n8n', 'open:n8n'], ['Stop, n8n', 'stop:n8n'], ['First steps, n8n', 'first:n8n'],
    ['Lesson, n8n', 'lesson:n8n'], ['Back up, n8n', 'backup:n8n'], ['Start and open, Gitea', 'open:gitea'],
    ['Remove, Gitea', 'remove:gitea'], ['Get the recommended model, Ollama', 'model:ollama'],
    ['Install and open, Ollama', 'open:ollama'], ['Passwords, Wiki', 'passwords:wiki'],
    ['Take out of the list, Notes', 'forget:notes'], ['Stop, Board', 'stop:board'],
  ];
  for (const [name, message] of presses) {
    await dash.page.getByRole('button', { name, exact: true }).click();
    assert.deepEqual(await dash.fresh(), [message], name);
  }
  // The busy app's buttons are disabled: pressing them sends nothing.
  const disabled = await dash.card('open-webui').locator('button:disabled').evaluateAll((buttons) => {
    buttons.forEach((button) => button.click());
    return buttons.map((button) => button.getAttribute('aria-label'));
  });
  assert.deepEqual(disabled, ['Start and open, Open WebUI', 'Stop, Open WebUI']);
  assert.deepEqual(await dash.fresh(), []);
  await calm(dash);
});

test('the stopwatch of a busy app, on the browser\'s fake clock', async () => {
  const dash = await open({ clock: true });
  const state = fixture('state-apps');
  const watch = () => dash.card('open-webui').locator('.watch').textContent();
  await dash.render(state);
  await dash.page.clock.runFor(4000);
  assert.equal(await watch(), '', 'nothing under 5 s');
  await dash.page.clock.runFor(26000);
  assert.equal(await watch(), '0:30');
  await dash.render(state);
  assert.equal(await watch(), '0:30', 'a redraw keeps the start');
  await dash.page.clock.runFor(35000);
  assert.equal(await watch(), '1:05');
  assert.equal(await dash.card('gitea').locator('.watch').count(), 0, 'only busy cards have one');

  const ready = clone(state);
  Object.assign(ready.apps[2], { status: 'running', tone: 'ready', canOpen: true });
  await dash.render(ready);
  assert.equal(await dash.card('open-webui').locator('.watch').count(), 0);
  await dash.render(state);
  await dash.page.clock.runFor(6000);
  assert.equal(await watch(), '0:06', 'busy again starts again');
  await calm(dash);
});

test('the passwords dialog, with and without items', async (t) => {
  const dash = await openStore(open);
  const dialog = dash.page.locator('#passwords');

  await t.test('with items: modal, labelled read-only fields, the focus on "Close"', async () => {
    await dash.made(fixture('made-items'));
    assert.equal(await dialog.evaluate((element) => element.matches(':modal')), true);
    assert.equal(await dash.page.locator('#passwords-title').textContent(), 'Passwords of Wiki');
    assert.equal(await dash.page.locator('#passwords-text').textContent(),
      'The Kuvo made these when it first started the app. The app\'s description says which one you sign in with. They are kept in /Users/ada/.vorlet/apps/wiki/.env on this computer and nowhere else.');
    assert.equal(await dash.page.evaluate(() => document.activeElement.textContent), 'Close');
    const field = dash.page.getByLabel('WIKI_ADMIN_PASSWORD', { exact: true });
    assert.equal(await field.inputValue(), 'q7Vt-2mKd-Lp9x');
    assert.equal(await dash.page.getByLabel('DB_PASSWORD', { exact: true }).inputValue(), 'Hs4n-Rw8c-Ty1e');
    assert.deepEqual(await field.evaluate((input) => [input.readOnly, input.spellcheck]), [true, false]);
    await field.focus();
    assert.deepEqual(await field.evaluate((input) => [input.selectionStart, input.selectionEnd]), [0, 14]);
    await dash.page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), false);
  });

  await t.test('without items: the "Nothing yet." text and no field', async () => {
    await dash.made(fixture('made-empty'));
    assert.equal(await dash.page.locator('#passwords-title').textContent(), 'Passwords of Board');
    assert.equal(await dash.page.locator('#passwords-text').textContent(),
      'Nothing yet. The Kuvo makes them when the app starts for the first time.');
    assert.equal(await dialog.locator('input').count(), 0);
    await dash.page.getByRole('button', { name: 'Close', exact: true }).click();
    assert.equal(await dialog.isVisible(), false);
  });
  assert.deepEqual(await dash.fresh(), [], 'the dialog sends nothing');
  await calm(dash);
});

test('the focus stays on its card\'s button across redraws and dialogs', async () => {
  const dash = await openStore(open);
  const state = fixture('state-apps');
  const focused = () => dash.page.evaluate(() => document.activeElement.getAttribute('aria-label'));

  await dash.page.getByRole('button', { name: 'Back up, n8n', exact: true }).focus();
  await dash.render(state);
  assert.equal(await focused(), 'Back up, n8n', 'the same button of the new card');

  await dash.page.getByRole('button', { name: 'Stop, n8n', exact: true }).focus();
  await dash.page.keyboard.press('Enter');
  const busy = clone(state);
  Object.assign(busy.apps[0], { status: 'stopping ...', tone: 'busy', canOpen: false, canStop: false, canBackup: false });
  await dash.render(busy);
  assert.equal(await focused(), null, 'no enabled button to hold it');
  const stopped = clone(state);
  Object.assign(stopped.apps[0], { status: 'stopped', tone: 'off', open: 'Start and open', canStop: false });
  await dash.render(stopped);
  assert.equal(await focused(), 'Start and open, n8n', 'the main button when its own is disabled');

  await dash.page.getByRole('button', { name: 'Passwords, Wiki', exact: true }).focus();
  await dash.page.keyboard.press('Enter');
  await dash.made(fixture('made-items'));
  await dash.render(state);
  assert.equal(await focused(), null, 'a redraw leaves the dialog\'s focus alone');
  assert.equal(await dash.page.evaluate(() => document.activeElement.id), 'passwords-close');
  await dash.page.keyboard.press('Escape');
  await dash.page.waitForFunction(() => document.activeElement.getAttribute('aria-label') === 'Passwords, Wiki');

  await dash.page.locator('#view-title').click();
  await dash.render(state);
  assert.equal(await focused(), null, 'a press outside the cards forgets the button');
  assert.deepEqual(await dash.fresh(), ['stop:n8n', 'passwords:wiki']);
  await calm(dash);
});
