// The contract from both sides: the tray program's own JSON writers print the calls
// for a few fixed states (one a line: function, tab, label, tab, JSON), and the page
// takes every one of them. KUVO_PAGE_JSON_PRINT names that printing program; where it
// is not built, there is nothing to compare with.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { shapeErrors } from './contract.mjs';
import { browserPerFile, calm } from './helpers.mjs';

const printer = process.env.KUVO_PAGE_JSON_PRINT;
const missing = !printer || !existsSync(printer) ? `no JSON printer of the tray program at ${printer}` : false;
const open = browserPerFile();
const SHAPES = { render: 'PageState', shelves: 'ShelvesReport', outcome: 'RecipeOutcome', made: 'MadePasswords' };

test('the tray program\'s JSON has the page\'s shapes, and the page takes it as it comes', { skip: missing }, async () => {
  const calls = execFileSync(printer, { encoding: 'utf8' }).trim().split('\n').map((line) => line.split('\t'));
  assert.deepEqual([...new Set(calls.map(([entry]) => entry))].sort(), ['made', 'outcome', 'render', 'shelves']);
  const dash = await open();
  await dash.page.locator('#show-store').click();
  for (const [entry, label, json] of calls) {
    const value = JSON.parse(json);
    assert.deepEqual(shapeErrors(SHAPES[entry], value), [], label);
    if (entry === 'outcome') {
      await dash.page.locator('#recipe-text').fill('name: x');
      await dash.page.locator('#check').click();
    }
    await dash.call(entry, json);
    if (entry === 'render') {
      assert.equal(await dash.page.locator('#note').textContent(), value.note, label);
      const names = await dash.page.locator('#cards h3').allTextContents();
      assert.deepEqual(names.slice(0, value.apps.length), value.apps.map((app) => app.name), label);
    } else if (entry === 'made') {
      assert.equal(await dash.page.locator('#passwords-title').textContent(), `Passwords of ${value.name}`, label);
      await dash.page.keyboard.press('Escape');
    } else if (entry === 'outcome' && !value.ok) {
      assert.equal(await dash.page.locator('#file-error').textContent(), value.error, label);
    }
  }
  assert.deepEqual((await dash.sent()).filter((message) => !message.startsWith('preview:')), ['ready']);
  await calm(dash);
});
