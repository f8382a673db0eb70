// The dashboard window of the real program, its page driven over the DevTools protocol as
// a user would click it: an install through a real pull from the local registry, Stop,
// a refused link, and closing and opening the window again.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import {
  ENGINE, LOCAL_TEST_IMAGE, TITLE, Tray, alive, containerState, fetchText, freePort,
  renderers, requireDesktopAndPodman, run, runtime, sharedDesktop, testRecipe, uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('dash');
// An image name of this run's own in the registry: removing it here touches nobody
// else's image, and the install has to pull it for real.
const image = `127.0.0.1:5000/kuvo-tray-pull-${id}:1`;
let desktop;
let user;
let tray;
let port;
let address;
sharedDesktop({
  containers: [`vorlet-${id}`],
  setup: async (shared) => {
    ({ desktop, user } = shared);
    port = await freePort();
    address = `http://127.0.0.1:${port}/`;
    await runtime('tag', LOCAL_TEST_IMAGE, image);
    await runtime('push', '--quiet', image);
    await runtime('rmi', image);
    user.writeRecipe(id, testRecipe(id, 'Dashboard test', port, { image }));
    user.recordRuntime();
    tray = await Tray.start(desktop, user, { args: ['--window'] });
  },
  teardown: async () => {
    tray?.stop();
    await run(ENGINE.program, ['rmi', image]);
    await forgetInRegistry(image);
  },
});

// Takes the test's own tag out of the local registry again.
async function forgetInRegistry(name) {
  const [, repository, tag] = /^127\.0\.0\.1:5000\/(.+):(.+)$/.exec(name);
  const manifest = `http://127.0.0.1:5000/v2/${repository}/manifests/${tag}`;
  try {
    const head = await fetch(manifest, {
      method: 'HEAD',
      headers: { Accept: 'application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json' },
    });
    const digest = head.headers.get('docker-content-digest');
    if (digest) await fetch(`http://127.0.0.1:5000/v2/${repository}/manifests/${digest}`, { method: 'DELETE' });
  } catch {
    // The registry keeps it; nothing depends on that.
  }
}

// Whether the engine holds the image, asked as each engine answers.
const imagePresent = async (name) => (await run(ENGINE.program, ['image', ENGINE.docker ? 'inspect' : 'exists', name])).code === 0;

const card = (page) => page.locator(`article.card[data-id="${id}"]`);
const statusOf = (page) => card(page).locator('.status').textContent();

// Records every state the card shows, from now on, in the page.
async function recordCard(page) {
  await page.evaluate((appId) => {
    window.seenStates = [];
    const record = () => {
      const shown = document.querySelector(`article.card[data-id="${appId}"]`);
      if (!shown) return;
      const entry = { status: shown.querySelector('.status').textContent, dot: shown.querySelector('.dot').className };
      const last = window.seenStates.at(-1);
      if (!last || last.status !== entry.status || last.dot !== entry.dot) window.seenStates.push(entry);
    };
    new MutationObserver(record).observe(document.getElementById('cards'), { childList: true, subtree: true, characterData: true });
    record();
  }, id);
}

test('the cards show the real states; the main button installs through a real pull; Stop stops the container', { timeout: 240_000 }, async () => {
  const { browser, page } = await tray.page();
  try {
    await waitFor('the first state read on the card', async () => (await statusOf(page)) === 'not installed');
    // Every app of the list has its card, in list order.
    const ids = await page.locator('article.card').evaluateAll((cards) => cards.map((shown) => shown.dataset.id));
    assert.deepEqual(ids, ['n8n', 'gitea', 'open-webui', 'ollama', id]);
    assert.equal(await imagePresent(image), false, 'the image is not here before the install');
    assert.match(await card(page).locator('button[data-kind="open"]').textContent(), /^Install and open/);

    await recordCard(page);
    await card(page).locator('button[data-kind="open"]').click({ force: true });
    await waitFor('the app to run', async () => (await statusOf(page)) === 'running', { timeout: 180_000 });
    const seen = await page.evaluate(() => window.seenStates);
    const busy = seen.filter((entry) => entry.dot.includes('busy')).map((entry) => entry.status);
    assert.ok(busy.length > 0, JSON.stringify(seen));
    assert.ok(busy.some((status) => status.startsWith(`Installing Dashboard test with ${ENGINE.name}`)), JSON.stringify(seen));
    assert.ok(busy.some((status) => status.startsWith(`Waiting for Dashboard test to answer on port ${port}`)), JSON.stringify(seen));
    assert.deepEqual(seen.at(-1), { status: 'running', dot: 'dot ok' });

    assert.equal(await imagePresent(image), true, 'the install pulled the image');
    const calls = user.runtimeCalls();
    const ran = calls.findIndex((call) => call.startsWith('run '));
    if (ENGINE.docker) {
      // Docker's pull, before the run: the image was missing, then fetched.
      const missing = calls.indexOf(`image inspect ${image}`);
      const pulled = calls.indexOf(`pull ${image}`);
      assert.ok(missing >= 0 && missing < pulled && pulled < ran, calls.join('\n'));
    } else {
      // Through Podman's REST socket: the image was missing, the socket was asked for, the
      // image was there before the run, and no "podman pull" ran.
      const missing = calls.indexOf(`image exists ${image}`);
      const socket = calls.indexOf('info --format {{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}');
      const present = calls.indexOf(`image exists ${image}`, socket);
      assert.ok(missing >= 0 && missing < socket && socket < present && present < ran, calls.join('\n'));
      assert.ok(!calls.some((call) => call.startsWith('pull ')), calls.join('\n'));
    }
    assert.equal(await containerState(`vorlet-${id}`), 'running');
    assert.match(await card(page).locator('button[data-kind="open"]').textContent(), new RegExp(`^Open 127\\.0\\.0\\.1:${port}`));
    assert.match(await fetchText(address), /Kuvo test app/);
    // The install ends by opening the app in the user's browser.
    assert.deepEqual(user.opened(), [address]);
    await desktop.screenshot('tray-window');

    await card(page).locator('button[data-kind="stop"]').click({ force: true });
    await waitFor('the app to stop', async () => (await statusOf(page)) === 'stopped', { timeout: 60_000 });
    assert.equal(await containerState(`vorlet-${id}`), 'exited');
    assert.equal(await fetchText(address), null);
  } finally {
    await browser.close();
  }
});

// What follows does not ask the engine: run once, on Podman.
const onceOnPodman = { skip: ENGINE.docker && 'the same on either engine' };

test('a link to an http or https address does not navigate the web view, nor opens a window', { timeout: 120_000, ...onceOnPodman }, async () => {
  // Anything that left the page would reach this server first.
  let connections = 0;
  const server = http.createServer((request, response) => response.end('not the dashboard'));
  server.on('connection', () => { connections += 1; });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const outside = server.address().port;
  let { browser, page } = await tray.page();
  try {
    const since = tray.mark();
    await page.evaluate((target) => {
      for (const scheme of ['https', 'http']) {
        const link = document.createElement('a');
        link.href = `${scheme}://127.0.0.1:${target}/`;
        link.id = `out-${scheme}`;
        link.textContent = scheme;
        document.body.prepend(link);
      }
    }, outside);
    await page.click('#out-https', { force: true, noWaitAfter: true });
    await page.click('#out-http', { force: true, noWaitAfter: true });
    await page.evaluate((target) => { window.location.href = `https://127.0.0.1:${target}/moved`; }, outside);
    await tray.waitTrace('three refusals', () =>
      tray.trace().slice(since).filter((line) => line.word === 'navigation-refused').length === 3, { since });
    // window.open, with the DevTools client gone: while one is attached, Chrome holds a
    // new window's opener until the client lets the new window run.
    await page.evaluate((target) => {
      setTimeout(() => {
        window.openedNothing = window.open(`https://127.0.0.1:${target}/new`);
        window.ipc.postMessage('refresh');
      }, 300);
    }, outside);
    await browser.close();
    await tray.waitTrace('the page to go on after window.open', (line) => line.word === 'ipc' && line.details === 'refresh', { since });
    assert.ok(tray.trace().slice(since).some((line) => line.word === 'window-refused'));
    ({ browser, page } = await tray.page());
    // The page is the dashboard still, with the links it was given.
    assert.match(page.url(), /^data:text\/html/);
    assert.equal(await page.locator('#out-https').count(), 1);
    assert.equal(connections, 0);
    assert.equal((await desktop.dashboardWindows()).length, 1);
  } finally {
    await browser.close();
    server.close();
  }
});

test('closing the window keeps the tray, stops the timer and ends the renderer; opening it again loads the page afresh', { timeout: 120_000, ...onceOnPodman }, async () => {
  const [window] = await desktop.dashboardWindows();
  assert.ok(window, 'the window is open');
  const before = renderers(tray.pid);
  assert.ok(before.length > 0);
  const since = tray.mark();
  await desktop.closeWindow(window.id);
  await tray.waitTrace('the window to close', (line) => line.word === 'window-closed', { since });
  await waitFor('the window off the screen', async () => (await desktop.dashboardWindows()).length === 0);
  await waitFor('the renderer process to end', () => before.every((pid) => !alive(pid)), { timeout: 10_000 });
  // The tray stays; no timer is left, so nothing wakes the program while it is closed.
  assert.ok(alive(tray.pid));
  assert.ok(await desktop.embeddedIcon());
  const closed = tray.trace().slice(since);
  const timerWords = closed.filter((line) => line.word.startsWith('timer-')).map((line) => line.word);
  assert.deepEqual(timerWords, ['timer-disarmed']);

  const reopened = tray.mark();
  await tray.openMenu(1);
  await desktop.keys('Down', 'Return');
  const { browser, page } = await tray.page({ since: reopened });
  try {
    assert.equal(await page.evaluate(() => typeof window.seenStates), 'undefined', 'a fresh page');
    // No script reached the page before it had run its own: there it would only fail
    // ("render is not defined").
    const early = tray.trace().slice(reopened).filter((line) => line.word === 'console' && line.details.includes('is not defined'));
    assert.deepEqual(early, []);
    await waitFor('the card again', async () => (await statusOf(page)) === 'stopped');
    assert.equal((await desktop.dashboardWindows()).length, 1);
    assert.ok(tray.trace().slice(reopened).some((line) => line.word === 'timer-armed'));
  } finally {
    await browser.close();
  }
});
