// The program shows the page in an engine as old as Chrome 102, while these tests
// run a current Chromium, which would not notice a newer feature. This keeps out
// the newer features that are easy to reach for.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { pageFile } from './helpers.mjs';

const page = readFileSync(pageFile, 'utf8');
const style = page.slice(page.indexOf('<style>'), page.indexOf('</style>')).replace(/\/\*[\s\S]*?\*\//g, '');
const script = page.slice(page.indexOf('<script>'), page.indexOf('</script>'));

test('the style uses nothing newer than Chrome 102', () => {
  const newer = {
    ':has(': 105, '@container': 105, 'container-type': 105, 'color-mix(': 111, 'light-dark(': 123,
    'dvh': 108, 'svh': 108, 'lvh': 108, 'subgrid': 117, 'text-wrap': 114, '@scope': 118,
    '@starting-style': 117, 'field-sizing': 123, ':user-invalid': 119, ':popover-open': 114, ':open': 133,
  };
  for (const [feature, version] of Object.entries(newer)) {
    assert.equal(style.includes(feature), false, `${feature} came with Chrome ${version}`);
  }
  // Nesting (Chrome 112) mostly shows as "&".
  assert.equal(style.includes('&'), false, 'CSS nesting came with Chrome 112');
  // ::backdrop sees custom properties only from Chrome 122.
  const backdrop = style.slice(style.indexOf('::backdrop'));
  assert.equal(backdrop.slice(0, backdrop.indexOf('}')).includes('var('), false, '::backdrop with var()');
});

test('the script and the document use nothing newer than Chrome 102', () => {
  const newer = {
    '.toSorted(': 110, '.toReversed(': 110, '.toSpliced(': 110, '.with(': 110, 'groupBy(': 117,
    'withResolvers': 119, '.union(': 122, '.intersection(': 122, 'checkVisibility': 105,
    'requestClose': 134, 'popover': 114, 'closedby': 134,
  };
  for (const [feature, version] of Object.entries(newer)) {
    assert.equal(page.includes(feature), false, `${feature} came with Chrome ${version}`);
  }
  assert.ok(script.length > 1000);
});
