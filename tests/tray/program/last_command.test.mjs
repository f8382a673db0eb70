// The last command given wins between the tray and a terminal beside it, on a Podman that
// answers slowly: a stop or a removal typed right after the tray's "Start and open" or
// "Install and open" ends that start, and one typed while the tray brings apps back at
// login keeps the app removed. On a Podman that does not answer at all, the dashboard
// shows every app as not known and says why, rather than that nothing is installed.
//
// KUVO_RACE_ROUNDS sets the rounds of the first test (3 when unset).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Tray, containerState, freePort, removeContainers, requireDesktopAndPodman, sharedDesktop, shortened, sleep,
  testRecipe, uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('last');
const name = 'Last command test';
const container = `vorlet-${id}`;
const rounds = Number(process.env.KUVO_RACE_ROUNDS) > 0 ? Number(process.env.KUVO_RACE_ROUNDS) : 3;
const shared = sharedDesktop({
  containers: [container],
  setup: async ({ user }) => {
    user.writeRecipe(id, testRecipe(id, name, await freePort()));
    slowPodman(user);
  },
});

// The tray's Podman: each call is written down; while the file "slow" is there, a listing
// waits a second first, and while "hang" is there, every call waits 20 s, past the
// listing's time-out. Docker does not run on this computer.
function slowPodman(user) {
  const real = spawnSync('sh', ['-c', 'command -v podman'], { encoding: 'utf8' }).stdout.trim();
  user.slow = join(user.root, 'slow');
  user.hang = join(user.root, 'hang');
  user.calls = join(user.root, 'calls');
  writeFileSync(join(user.bin, 'podman'), `#!/bin/sh
printf '%s\\n' "$*" >> '${user.calls}'
if [ -e '${user.hang}' ]; then sleep 20; fi
if [ "$1" = ps ] && [ -e '${user.slow}' ]; then sleep 1; fi
exec '${real}' "$@"
`, { mode: 0o755 });
  writeFileSync(join(user.bin, 'docker'), '#!/bin/sh\necho "Cannot connect to the Docker daemon" >&2\nexit 1\n', { mode: 0o755 });
}

const appFolder = (user) => join(user.data, 'apps', id);
const marked = (user) => existsSync(join(appFolder(user), 'running'));
// What the app's folder holds beyond its settings and marker: tokens of commands that ended.
const leftovers = (user) => (existsSync(appFolder(user)) ? readdirSync(appFolder(user)) : [])
  .filter((file) => file !== '.env' && file !== 'running');
const card = (page) => page.locator(`article.card[data-id="${id}"]`);
const ipcSeen = (tray, since, message) => tray.trace().slice(since).some((line) => line.word === 'ipc' && line.details === message);
const eventSeen = (tray, since, kind) => tray.trace().slice(since).some((line) => line.word === 'event' && line.details.startsWith(`${kind} `));

async function startTray(t, options = {}) {
  const tray = await Tray.start(shared.desktop, shared.user, options);
  t.after(() => tray.stop());
  return tray;
}

// Installed and stopped, or not installed; no marker either way.
async function setUpRound(user, installed) {
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stderr);
  const stopped = await user.kuvo('stop', id);
  assert.equal(stopped.code, 0, stopped.stderr);
  if (!installed) await removeContainers(container);
}

test('a stop or a removal typed right after the tray\'s click ends the start the click began', { timeout: 240_000 }, async (t) => {
  const { user } = shared;
  const tray = await startTray(t, { args: ['--window'] });
  const { browser, page } = await tray.page();
  t.after(() => browser.close());
  for (let round = 0; round < rounds; round += 1) {
    const stop = round % 2 === 0;
    await setUpRound(user, stop);
    await waitFor('the card to be idle', async () => card(page).locator('button[data-kind="open"]').isEnabled());
    writeFileSync(user.slow, '');
    const since = tray.mark();
    const opened = user.opened().length;
    const clicked = Date.now();
    await card(page).locator('button[data-kind="open"]').click({ force: true });
    await waitFor('the click to reach the program', () => ipcSeen(tray, since, `open:${id}`), { every: 5 });
    await sleep(Math.max(0, clicked + 20 + Math.floor(Math.random() * 110) - Date.now()));
    const typed = await user.kuvo(stop ? 'stop' : 'remove', id);
    await waitFor('the start to end', () => eventSeen(tray, since, 'AppActionDone'), { timeout: 120_000 });
    rmSync(user.slow, { force: true });

    const told = `round ${round}: ${typed.stdout}${typed.stderr}; note: ${tray.note()}`;
    assert.equal(await containerState(container), stop ? 'exited' : 'missing', told);
    assert.equal(marked(user), false, told);
    assert.deepEqual(leftovers(user), [], told);
    assert.equal(user.opened().length, opened, `${told}: the app was opened`);
    assert.equal(typed.code, 0, told);
    assert.equal(typed.stdout, `${name} was being ${stop ? 'started' : 'installed'}; that is ended.\n`, told);
    // The tray says that its start was overtaken, not that it failed.
    assert.equal(tray.note(), `${name}: ${shortened(`${name} was stopped or removed while it was starting, so the start `
      + `ends here. To start it again: kuvo start ${id}`)}`, told);
  }
});

test('a removal typed while the tray brings apps back at login keeps the app removed', { timeout: 180_000 }, async (t) => {
  const { user } = shared;
  // Started by the Kuvo, then its container went behind the Kuvo's back: the marker stays.
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stderr);
  await removeContainers(container);
  assert.equal(marked(user), true);
  writeFileSync(user.slow, '');
  rmSync(user.calls, { force: true });
  const tray = await startTray(t);
  await waitFor('the tray to list the containers', () => existsSync(user.calls), { every: 5 });
  await sleep(20 + Math.floor(Math.random() * 110));
  const removed = await user.kuvo('remove', id);
  await tray.waitTrace('the resume to end', (line) => line.word === 'event' && line.details.startsWith('ResumeDone '), { timeout: 120_000 });
  rmSync(user.slow, { force: true });
  const told = `${removed.stdout}${removed.stderr}`;
  assert.equal(await containerState(container), 'missing', told);
  assert.equal(marked(user), false, told);
  assert.deepEqual(leftovers(user), [], told);
});

test('a Podman that does not answer: every app is not known, no count is claimed, and the note says why', { timeout: 180_000 }, async (t) => {
  const { user } = shared;
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stderr);
  assert.equal(await containerState(container), 'running');
  writeFileSync(user.hang, '');
  t.after(() => rmSync(user.hang, { force: true }));
  const tray = await startTray(t, { args: ['--window'] });
  const { browser, page } = await tray.page();
  t.after(() => browser.close());
  await tray.waitTrace('a state read that found no runtime', (line) => line.word === 'event' && line.details.startsWith('StateRead '), { timeout: 60_000 });
  await tray.waitTrace('the resume to end', (line) => line.word === 'event' && line.details.startsWith('ResumeDone '), { timeout: 60_000 });
  await waitFor('the page to say that apps cannot run', async () => (await page.locator('#runtime-title').textContent()) === 'Local apps cannot run yet', { timeout: 60_000 });

  assert.equal(await page.locator('#view-title').textContent(), 'Installed Apps');
  assert.equal(await card(page).locator('.status').textContent(), 'not known');
  assert.equal(await page.locator('#cards .empty').count(), 0);
  assert.deepEqual(await page.locator('#summary li').allTextContents(), ['? running', '? not running', '? installed apps']);
  const note = await page.locator('#note').textContent();
  assert.match(note, /^Podman is installed but did not answer \(no answer in time\)\./, note);
  assert.equal(tray.note(), note);
  assert.equal(await containerState(container), 'running');
});
