// Shelves: the shelf bar, asking once, the shelf list, the offers' cards and the
// confirm dialog that installs or takes a shelf's recipe.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserPerFile, calm, clone, fixture, openStore } from './helpers.mjs';

const open = browserPerFile();

const barText = (dash) => dash.page.locator('#shelf-bar-text').textContent();
const barButton = (dash) => dash.page.locator('#shelf-bar-button');

test('the shelf bar before a report, by the number of shelves', async () => {
  const dash = await openStore(open);
  const state = fixture('state-apps');
  const cases = [
    [3, 'More apps are on the 3 shelves this Kuvo knows. It fetches the list only when you ask.'],
    [1, 'More apps are on the shelf this Kuvo knows. It fetches the list only when you ask.'],
    [0, null],
  ];
  for (const [shelves, words] of cases) {
    await dash.render({ ...state, shelves });
    assert.equal(await dash.page.locator('#shelf-bar').isVisible(), words !== null, `${shelves} shelves`);
    if (words) {
      assert.equal(await barText(dash), words);
      assert.equal(await barButton(dash).textContent(), 'Show more apps');
    }
  }
  await calm(dash);
});

test('"Show more apps" pressed twice sends "shelves" once; the report ends the fetching', async () => {
  const dash = await openStore(open);
  await barButton(dash).dblclick();
  assert.deepEqual(await dash.fresh(), ['shelves']);
  assert.equal(await barText(dash), 'Fetching the shelves ...');
  assert.equal(await barButton(dash).textContent(), 'Fetching ...');
  assert.equal(await barButton(dash).getAttribute('aria-disabled'), 'true');
  assert.equal(await dash.page.evaluate(() => document.activeElement.id), 'shelf-bar-button', 'the button keeps the focus');

  await dash.shelves(fixture('shelves-report'));
  assert.equal(await barText(dash),
    'From the shelves: 2 apps to install, 2 already on your Kuvo. 2 entries could not be used; see Shelves below.');
  assert.equal(await barButton(dash).textContent(), 'Look again');
  assert.equal(await barButton(dash).getAttribute('aria-disabled'), 'false');
  await barButton(dash).click();
  assert.deepEqual(await dash.fresh(), ['shelves']);
  await calm(dash);
});

test('the shelf bar counts in the singular and leaves out unusable entries when there are none', async () => {
  const dash = await openStore(open);
  const report = fixture('shelves-report');
  report.shelves = [report.shelves[1]];
  report.shelves[0].recipes = report.shelves[0].recipes.filter((recipe) => recipe.file === 'whiteboard.yaml' || recipe.file === 'broken.yaml');
  await dash.shelves(report);
  assert.equal(await barText(dash), 'From the shelves: 1 app to install, 0 already on your Kuvo. 1 entry could not be used; see Shelves below.');
  report.shelves[0].recipes.pop();
  await dash.shelves(report);
  assert.equal(await barText(dash), 'From the shelves: 1 app to install, 0 already on your Kuvo.');
  await calm(dash);
});

test('offers get cards after the apps, each id once, from the first shelf that offers it', async () => {
  const dash = await openStore(open);
  await dash.shelves(fixture('shelves-report'));
  assert.deepEqual(await dash.cardIds(), ['n8n', 'gitea', 'open-webui', 'ollama', 'wiki', 'notes', 'board', 'paperless', 'whiteboard']);
  const read = (id) => dash.card(id).evaluate((card) => ({
    name: card.querySelector('h3').textContent,
    tags: [...card.querySelectorAll('.tag')].map((tag) => tag.textContent),
    state: card.querySelector('.status').textContent,
    buttons: [...card.querySelectorAll('button')].map((button) => [button.textContent, button.getAttribute('aria-label')]),
  }));
  assert.deepEqual(await read('paperless'), {
    name: 'Paperless', tags: ['Kuvo shelf', '2 helpers'], state: 'on the shelf The Kuvo\'s own shelf',
    buttons: [['Install→', 'Install, Paperless']],
  });
  assert.deepEqual(await read('whiteboard'), {
    name: 'Whiteboard', tags: ['From course.example.org'], state: 'on the shelf Course apps',
    buttons: [['Install→', 'Install, Whiteboard']],
  });
  await dash.page.locator('#show-installed').click();
  assert.deepEqual(await dash.cardIds(), ['n8n', 'gitea', 'open-webui', 'wiki', 'board'], 'offers only in the store');
  await calm(dash);
});

test('the shelf list: names, problems, counts, and rows for changed and refused recipes', async () => {
  const dash = await openStore(open);
  await dash.shelves(fixture('shelves-report'));
  const shelves = await dash.page.locator('#shelf-list > li').evaluateAll((items) => items.map((item) =>
    [...item.querySelectorAll('p, span.recipe-name, button')].map((element) =>
      (element.classList.contains('error') ? '! ' : '') + element.textContent)));
  assert.deepEqual(shelves, [
    ['The Kuvo\'s own shelf', 'https://kuvo.veltmar.ai/shelf/shelf.yaml', 'Take this shelf out',
      '3 apps. The ones not on your Kuvo yet are among the cards above.',
      'Notes', 'Take the shelf\'s recipe', 'The shelf has another recipe for it than your Kuvo.'],
    ['Course apps', 'https://course.example.org/apps/shelf.yaml', 'Take this shelf out',
      '4 apps. The ones not on your Kuvo yet are among the cards above.',
      'broken.yaml', '! Not usable here: The recipe has no image for its app.'],
    ['A shelf that could not be read', 'https://gone.example.net/shelf.yaml', 'Take this shelf out',
      '! The shelf could not be fetched: the server answered 404.'],
  ]);
  assert.equal(await dash.page.locator('#shelf-list button[title="The apps you installed from it stay."]').count(), 3);
  await dash.page.getByRole('button', { name: 'Take this shelf out, Course apps', exact: true }).click();
  assert.deepEqual(await dash.fresh(), ['shelf-forget:https://course.example.org/apps/shelf.yaml']);
  await calm(dash);
});

test('adding a shelf: its address trimmed, an empty field refused, the field cleared after a good report', async () => {
  const dash = await openStore(open);
  const field = dash.page.getByLabel('The address of a shelf');
  const error = () => dash.page.locator('#shelf-error').textContent();
  assert.equal(await field.getAttribute('placeholder'), 'https://... the address of a shelf');

  await field.fill('   ');
  await dash.page.getByRole('button', { name: 'Add this shelf', exact: true }).click();
  assert.equal(await error(), 'Type or paste a shelf\'s address first.');
  assert.deepEqual(await dash.fresh(), []);

  await field.fill('  https://course.example.org/more/shelf.yaml ');
  await field.press('Enter');
  assert.equal(await error(), '');
  await dash.page.getByRole('button', { name: 'Add this shelf', exact: true }).click();
  assert.deepEqual(await dash.fresh(), ['shelf-add:https://course.example.org/more/shelf.yaml'], 'once while fetching');

  await dash.shelves({ ...fixture('shelves-report'), problem: 'The shelf could not be fetched: the server answered 404.' });
  assert.equal(await error(), 'The shelf could not be fetched: the server answered 404.');
  assert.equal(await field.inputValue(), '  https://course.example.org/more/shelf.yaml ', 'kept to be mended');
  await dash.shelves(fixture('shelves-report'));
  assert.equal(await error(), '');
  assert.equal(await field.inputValue(), '');
  await calm(dash);
});

test('the confirm dialog for installing and for taking a shelf\'s recipe', async (t) => {
  const dash = await openStore(open);
  await dash.shelves(fixture('shelves-report'));
  const dialog = dash.page.locator('#confirm');
  const read = () => dialog.evaluate((element) => ({
    modal: element.matches(':modal'),
    title: element.querySelector('h2').textContent,
    origin: element.querySelector('.origin').textContent,
    stranger: element.querySelector('.origin').classList.contains('stranger'),
    text: element.querySelector('#confirm-text').textContent,
    details: [element.querySelector('details').open, element.querySelector('summary').textContent],
    shows: element.querySelector('pre').textContent.split('\n')[0],
    yes: element.querySelector('#confirm-yes').textContent,
    focus: document.activeElement.textContent,
  }));

  await t.test('a stranger\'s shelf: the origin framed, "Not now" sends nothing', async () => {
    await dash.page.getByRole('button', { name: 'Install, Whiteboard', exact: true }).click();
    assert.deepEqual(await read(), {
      modal: true,
      title: 'Install Whiteboard?',
      origin: 'From the shelf “Course apps” at course.example.org. The Kuvo team did not review it. Install it only if you trust who gave you the address: it runs a program on this computer.',
      stranger: true,
      text: 'The Kuvo downloads the app, starts it and opens it in your browser. The first start can take a few minutes.',
      details: [false, 'What it runs'],
      shows: 'Whiteboard (Drawing)',
      yes: 'Install and open→',
      focus: 'Not now',
    });
    await dash.page.getByRole('button', { name: 'Not now', exact: true }).click();
    assert.equal(await dialog.isVisible(), false);
    await dash.page.getByRole('button', { name: 'Install, Whiteboard', exact: true }).click();
    await dash.page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), false);
    assert.deepEqual(await dash.fresh(), []);
  });

  await t.test('the own shelf: the trust text alone; yes installs', async () => {
    await dash.page.getByRole('button', { name: 'Install, Paperless', exact: true }).click();
    const shown = await read();
    assert.equal(shown.origin, 'It comes from the Kuvo\'s own shelf. The Kuvo team tries every recipe before it is put there.');
    assert.equal(shown.stranger, false);
    await dash.page.getByRole('button', { name: 'Install and open', exact: true }).click();
    assert.equal(await dialog.isVisible(), false);
    assert.deepEqual(await dash.fresh(), ['shelf-install:https://kuvo.veltmar.ai/shelf/paperless.yaml']);
  });

  await t.test('a changed recipe: "Take it" takes the shelf\'s recipe', async () => {
    await dash.page.getByRole('button', { name: 'Take the shelf\'s recipe, Notes', exact: true }).click();
    const shown = await read();
    assert.equal(shown.title, 'Take the shelf\'s recipe for Notes?');
    assert.equal(shown.text, 'It takes the place of the recipe on your Kuvo. The next start makes the app\'s container anew; its data stays.');
    assert.equal(shown.yes, 'Take it→');
    await dash.page.getByRole('button', { name: 'Take it', exact: true }).click();
    assert.deepEqual(await dash.fresh(), ['shelf-take:https://kuvo.veltmar.ai/shelf/notes.yaml']);
  });

  await t.test('the disclosure opens on demand', async () => {
    await dash.page.getByRole('button', { name: 'Install, Whiteboard', exact: true }).click();
    await dash.page.getByText('What it runs', { exact: true }).click();
    assert.equal(await dialog.locator('pre').isVisible(), true);
    await dash.page.keyboard.press('Escape');
    await dash.page.getByRole('button', { name: 'Install, Whiteboard', exact: true }).click();
    assert.deepEqual((await read()).details, [false, 'What it runs'], 'closed again on the next question');
    await dash.page.keyboard.press('Escape');
  });
  await calm(dash);
});

test('an offer installed meanwhile turns into the app\'s card', async () => {
  const dash = await openStore(open);
  await dash.shelves(fixture('shelves-report'));
  const state = fixture('state-apps');
  state.apps.push({ ...clone(state.apps[5]), id: 'whiteboard', name: 'Whiteboard', from: 'course.example.org' });
  await dash.render(state);
  assert.deepEqual((await dash.cardIds()).slice(-2), ['whiteboard', 'paperless']);
  assert.equal(await barText(dash), 'From the shelves: 1 app to install, 2 already on your Kuvo. 2 entries could not be used; see Shelves below.');
  await calm(dash);
});
