// The layout at the window's first and smallest size, in both colour schemes:
// nothing overflows or overlaps, the side column stays in view, and screenshots of
// both views go to KUVO_PAGE_SHOTS (the build folder under CTest) to be looked at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { browserPerFile, calm, fixture } from './helpers.mjs';

const shots = process.env.KUVO_PAGE_SHOTS || join(tmpdir(), 'kuvo-page-shots');
mkdirSync(shots, { recursive: true });

const open = browserPerFile();

// What a person would call broken: measured in the page.
function measure() {
  const box = (element) => element.getBoundingClientRect();
  const visible = (element) => element.getClientRects().length > 0;
  const side = document.querySelector('.side');
  const main = document.querySelector('.main');
  const cards = [...document.querySelectorAll('#cards .card')].map(box);
  const overlaps = [];
  cards.forEach((a, i) => cards.slice(i + 1).forEach((b, j) => {
    if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
      overlaps.push(`card ${i} and card ${i + 1 + j}`);
    }
  }));
  const clipped = [...document.querySelectorAll('button, .tag, h1, h2, h3, p')]
    .filter((element) => visible(element) && element.scrollWidth > element.clientWidth + 1)
    .map((element) => `${element.tagName.toLowerCase()} "${element.textContent.trim().slice(0, 40)}"`);
  const before = box(side).top;
  window.scrollTo(0, document.documentElement.scrollHeight);
  const sideTopAfterScroll = box(side).top;
  const scrolled = window.scrollY;
  window.scrollTo(0, 0);
  return {
    overflowX: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    sideWidth: Math.round(box(side).width),
    sideRight: box(side).right,
    mainLeft: box(main).left,
    narrowestCard: Math.min(...cards.map((card) => card.width)),
    overlaps,
    clipped,
    sideMoved: scrolled > 0 ? Math.abs(sideTopAfterScroll - before) : 0,
  };
}

for (const size of ['large', 'small']) {
  test(`the ${size} window: both views in both schemes, nothing cut off`, async () => {
    for (const scheme of ['light', 'dark']) {
      const dash = await open({ size, scheme });
      const state = fixture('state-apps');
      state.update = { version: '0.3.0', busy: false, waiting: false, problem: null };
      await dash.render(state);
      await dash.shelves(fixture('shelves-report'));
      for (const view of ['installed', 'store']) {
        await dash.page.locator(view === 'store' ? '#show-store' : '#show-installed').click();
        await dash.page.mouse.click(1, 1);
        const found = await dash.page.evaluate(measure);
        assert.equal(found.overflowX, 0, 'no sideways scrolling');
        assert.equal(found.sideWidth, 228);
        assert.ok(found.mainLeft >= found.sideRight, 'the main column starts right of the side column');
        assert.ok(found.narrowestCard >= 264, `cards are at least 264 px wide (${found.narrowestCard})`);
        assert.deepEqual(found.overlaps, []);
        assert.deepEqual(found.clipped, []);
        assert.ok(found.sideMoved < 1, 'the side column stays in view while the page scrolls');
        await dash.page.screenshot({ path: join(shots, `${view}-${scheme}-${size}.png`) });
        await dash.page.evaluate(() => window.scrollTo(0, document.getElementById('cards').offsetTop - 80));
        await dash.page.screenshot({ path: join(shots, `${view}-${scheme}-${size}-cards.png`) });
        await dash.page.evaluate(() => window.scrollTo(0, 0));
        if (scheme === 'light') {
          await dash.page.screenshot({ path: join(shots, `${view}-${scheme}-${size}-whole.png`), fullPage: true });
        }
      }
      await dash.page.getByRole('button', { name: 'Advanced', exact: true }).click();
      await dash.page.getByRole('button', { name: 'Get Podman Desktop', exact: true }).click();
      await dash.page.screenshot({ path: join(shots, `advanced-${scheme}-${size}.png`) });
      await dash.page.getByRole('button', { name: 'Not now', exact: true }).click();
      await dash.page.getByRole('button', { name: 'Install, Whiteboard', exact: true }).click();
      await dash.page.locator('#confirm summary').click();
      await dash.page.screenshot({ path: join(shots, `confirm-${scheme}-${size}.png`) });
      await dash.page.keyboard.press('Escape');
      await dash.made(fixture('made-items'));
      await dash.page.screenshot({ path: join(shots, `passwords-${scheme}-${size}.png`) });
      await calm(dash);
    }
  });
}

test('the store view with a recipe preview, for the record', async () => {
  const dash = await open({ size: 'large' });
  await dash.render(fixture('state-apps'));
  await dash.page.locator('#show-store').click();
  await dash.page.locator('#recipe-text').fill('name: whiteboard\n');
  await dash.page.getByRole('button', { name: 'Check it', exact: true }).click();
  await dash.outcome(fixture('outcome-preview'));
  await dash.page.locator('#preview').scrollIntoViewIfNeeded();
  await dash.page.screenshot({ path: join(shots, 'preview-light-large.png') });
  await calm(dash);
});

test('the named colours of both schemes, and where they show', async () => {
  const named = {
    light: { ink: '#202620', surface: '#f4f5f1', card: '#ffffff', brand: '#637b64', action: '#3f5842', danger: '#a85847',
      warning: '#a77732', blue: '#6678a4', coral: '#b96f5d', gold: '#a8823c', violet: '#766a95', green: '#537d62' },
    dark: { ink: '#edf1eb', surface: '#101411', card: '#171c18', brand: '#94aa90', action: '#526d57', danger: '#d18470',
      warning: '#c79a52', blue: '#91a5d1', coral: '#dc8b76', gold: '#c9a45b', violet: '#aa98cd', green: '#82ad8e' },
  };
  const rgb = (hex) => `rgb(${[1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).join(', ')})`;
  for (const [scheme, colours] of Object.entries(named)) {
    const dash = await open({ scheme });
    await dash.render(fixture('state-apps'));
    const found = await dash.page.evaluate((names) => {
      const root = getComputedStyle(document.documentElement);
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        values: Object.fromEntries(names.map((name) => [name, root.getPropertyValue('--' + name).trim()])),
        others: ['muted', 'subtle', 'line', 'line-strong', 'brand-dark', 'brand-soft', 'disabled']
          .filter((name) => !root.getPropertyValue('--' + name).trim()),
        page: [style('body').backgroundColor, style('body').color],
        card: style('#cards .card').backgroundColor,
        // n8n is the first app: coral for its glyph and its category.
        accent: [style('#cards .card .glyph').backgroundColor, style('#cards .card .category').color],
        action: style('#cards .card .main-button').backgroundColor,
        dot: style('#runtime-dot').backgroundColor,
      };
    }, Object.keys(colours));
    assert.deepEqual(found, {
      values: colours,
      others: [],
      page: [rgb(colours.surface), rgb(colours.ink)],
      card: rgb(colours.card),
      accent: [rgb(colours.coral), rgb(colours.coral)],
      action: rgb(colours.action),
      dot: rgb(colours.green),
    }, scheme);
    await calm(dash);
  }
});
