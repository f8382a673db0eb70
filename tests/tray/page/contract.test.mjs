// The fixtures stand in for the tray program's JSON: they must have its shapes,
// key for key and in its order, or the page is tested against something else.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shapeErrors } from './contract.mjs';
import { fixture } from './helpers.mjs';

const FIXTURES = {
  'state-reading': 'PageState', 'state-apps': 'PageState', 'shelves-report': 'ShelvesReport',
  'outcome-preview': 'RecipeOutcome', 'outcome-add': 'RecipeOutcome', 'outcome-error': 'RecipeOutcome',
  'made-items': 'MadePasswords', 'made-empty': 'MadePasswords',
};

test('every fixture has the shape the program writes', () => {
  for (const [name, shape] of Object.entries(FIXTURES)) {
    assert.deepEqual(shapeErrors(shape, fixture(name)), [], name);
  }
});

test('the shape check finds a key out of order, a missing key and a wrong kind', () => {
  const state = fixture('state-apps');
  const { note, ...rest } = state;
  assert.match(shapeErrors('PageState', { note, ...rest }).join(), /keys note,version/);
  const { passwords: _left, ...card } = state.apps[0];
  assert.match(shapeErrors('PageState', { ...state, apps: [card] }).join(), /PageState.apps\[0\]: keys/);
  assert.match(shapeErrors('MadePasswords', { name: 'Wiki', file: 7, items: [] }).join(), /file: not a text/);
});
