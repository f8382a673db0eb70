// Adding an app from a file: checking a text, the size limit, the file chooser,
// the preview and "Add to my Kuvo", and the outcome in its three shapes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserPerFile, calm, fixture, openStore } from './helpers.mjs';

const open = browserPerFile();

const RECIPE = 'name: whiteboard\napp:\n  image: 127.0.0.1:5000/whiteboard:1\n';

async function storeView() {
  const dash = await openStore(open);
  return {
    dash,
    box: dash.page.getByLabel('The recipe\'s text'),
    check: dash.page.getByRole('button', { name: 'Check it', exact: true }),
    error: () => dash.page.locator('#file-error').textContent(),
    done: () => dash.page.locator('#file-done').textContent(),
    preview: dash.page.locator('#preview'),
  };
}

test('an empty or blank text is refused without a message', async () => {
  const { dash, box, check, error } = await storeView();
  assert.equal(await box.getAttribute('placeholder'), '... or paste the recipe\'s text here');
  for (const blank of ['', ' \n\t ']) {
    await box.fill(blank);
    await check.click();
    assert.equal(await error(), 'Choose a file or paste a recipe first.');
  }
  assert.deepEqual(await dash.fresh(), []);
  await calm(dash);
});

test('65,536 characters are sent for a preview; one more is refused without a message', async () => {
  const { dash, box, check, error } = await storeView();
  // A character outside the basic plane is one character, though JavaScript counts it twice.
  const wide = '\u{1F600}';
  const cases = [
    ['x'.repeat(65536), true],
    ['x'.repeat(65537), false],
    ['x'.repeat(65535) + wide, true],
    ['x'.repeat(65535) + wide + 'y', false],
  ];
  for (const [recipe, sent] of cases) {
    await box.fill(recipe);
    await check.click();
    const label = `${[...recipe].length} characters`;
    assert.equal(await error(), sent ? '' : 'This is too large to be a recipe.', label);
    assert.deepEqual(await dash.fresh(), sent ? ['preview:' + recipe] : [], label);
  }
  await calm(dash);
});

test('a chosen file goes into the text box and is checked; the same file can be chosen again', async () => {
  const { dash, box, error } = await storeView();
  const choose = async (buffer) => {
    const [chooser] = await Promise.all([
      dash.page.waitForEvent('filechooser'),
      dash.page.getByRole('button', { name: 'Choose a file', exact: true }).click(),
    ]);
    assert.equal(await chooser.element().getAttribute('accept'), '.yaml,.yml,.txt,text/plain');
    await chooser.setFiles({ name: 'whiteboard.yaml', mimeType: 'text/plain', buffer });
  };
  await choose(Buffer.from(RECIPE));
  await dash.page.waitForFunction(() => document.getElementById('recipe-text').value !== '');
  assert.equal(await box.inputValue(), RECIPE);
  await choose(Buffer.from(RECIPE));
  await dash.page.waitForFunction(() => window.__kuvoSent().length === 3);
  assert.deepEqual(await dash.fresh(), ['preview:' + RECIPE, 'preview:' + RECIPE]);

  await choose(Buffer.alloc(65537, 'x'));
  await dash.page.waitForFunction(() => document.getElementById('file-error').textContent !== '');
  assert.equal(await error(), 'This is too large to be a recipe.');
  assert.equal(await box.inputValue(), RECIPE, 'the box keeps its text');
  assert.deepEqual(await dash.fresh(), []);
  await calm(dash);
});

test('the preview; "Add to my Kuvo" sends the previewed text, and nothing after an edit', async () => {
  const { dash, box, check, preview } = await storeView();
  await box.fill(RECIPE);
  await check.click();
  await dash.outcome(fixture('outcome-preview'));
  assert.equal(await preview.isVisible(), true);
  assert.equal(await dash.page.locator('#preview-shows').textContent(), fixture('outcome-preview').shows);
  assert.equal(await preview.locator('.warning-text').textContent(),
    'Not reviewed. It runs a program from the image named above: add it only if you trust who gave it to you.');
  assert.equal(await dash.page.locator('#preview-replaces').isVisible(), false);
  await dash.outcome({ ...fixture('outcome-preview'), replaces: true });
  assert.equal(await dash.page.locator('#preview-replaces').textContent(),
    'It replaces the recipe with the same id that you added before. The next start makes the container anew; its data stays.');

  await dash.page.getByRole('button', { name: 'Add to my Kuvo', exact: true }).click();
  assert.deepEqual(await dash.fresh(), ['preview:' + RECIPE, 'add:' + RECIPE]);

  await box.press('End');
  await box.type('# changed');
  assert.equal(await preview.isVisible(), false, 'an edit closes the preview');
  // The hidden button, pressed all the same, sends nothing.
  const add = dash.page.locator('#preview-add');
  await add.evaluate((button) => button.click());
  assert.deepEqual(await dash.fresh(), []);
  // The answer to the abandoned preview arrives late: it shows nothing that "Add" could send.
  await dash.outcome(fixture('outcome-preview'));
  assert.equal(await preview.isVisible(), false);
  await add.evaluate((button) => button.click());
  assert.deepEqual(await dash.fresh(), []);
  await calm(dash);
});

test('"Cancel" closes the preview and hands the focus back to the text box', async () => {
  const { dash, box, check, preview } = await storeView();
  await box.fill(RECIPE);
  await check.click();
  await dash.outcome(fixture('outcome-preview'));
  await dash.page.getByRole('button', { name: 'Cancel', exact: true }).focus();
  await dash.page.keyboard.press('Enter');
  assert.equal(await preview.isVisible(), false);
  assert.equal(await dash.page.evaluate(() => document.activeElement.id), 'recipe-text');
  assert.deepEqual(await dash.fresh(), ['preview:' + RECIPE]);
  await calm(dash);
});

test('the outcome in its three shapes', async () => {
  const { dash, box, check, error, done, preview } = await storeView();
  await box.fill(RECIPE);
  await check.click();
  await dash.outcome(fixture('outcome-error'));
  assert.equal(await error(), 'The recipe has no services.');
  assert.equal(await preview.isVisible(), false);

  await check.click();
  assert.equal(await error(), '', 'checking again clears the error');
  await dash.outcome(fixture('outcome-preview'));
  assert.equal(await preview.isVisible(), true);
  await dash.page.getByRole('button', { name: 'Add to my Kuvo', exact: true }).click();
  await dash.outcome(fixture('outcome-add'));
  assert.equal(await preview.isVisible(), false);
  assert.equal(await box.inputValue(), '');
  assert.equal(await done(), 'Whiteboard is in the list now.');

  await box.type('n');
  assert.equal(await done(), '', 'typing clears the done line');
  await dash.outcome({ kind: 'add', ok: false, error: 'No home directory was found.' });
  assert.equal(await error(), 'No home directory was found.');
  await calm(dash);
});
