// "Update now" while the tray's own work on an app is under way: a backup in the middle of
// its copy, a "Start and open" in the middle of its start. The old program ends once the
// new one runs, so the update waits until that work has ended (the update button says so
// meanwhile): the backup is whole and the app runs again, the start ends with the app
// running and its marker written. Then the new version comes up as after any update. A
// podman on the program's PATH holds the chosen call for a few seconds, so that the
// update is asked for while it runs; real Podman does the work.
import assert from 'node:assert/strict';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  TEST_IMAGE, Tray, containerState, freePort, makeUpdateArchive, paths, podman, removeContainers, requireDesktopAndPodman,
  run, sharedUpdateDesktop, uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

let desktop;
let user;
let offer = null;
const shared = sharedUpdateDesktop(() => offer, (ready) => {
  ({ desktop, user } = ready);
});

// An app of the test image with a data volume, so that a backup has a copy to make.
const recipe = (id, port) => `services:
  ${id}:
    image: ${TEST_IMAGE}
    container_name: vorlet-${id}
    ports:
      - "127.0.0.1:\${VORLET_PORT}:8080"
    volumes:
      - data:/data
volumes:
  data:
    name: vorlet-${id}-data
x-kuvo:
  format: 1
  id: ${id}
  name: Update jobs test
  category: Test
  summary: "Made by the tray program's end-to-end tests."
  port: ${port}
  ready: /health
`;

// A podman before the real one on the program's PATH: while the file `hold` is there, the
// call whose first two words are `words` writes `began` and waits four seconds first.
function holdingPodman(words, hold, began) {
  const real = run('sh', ['-c', 'command -v podman']);
  return real.then(({ stdout }) => writeFileSync(join(user.bin, 'podman'),
    `#!/bin/sh\nif [ -e '${hold}' ] && [ "$1 $2" = '${words}' ]; then : > '${began}'; sleep 4; fi\nexec '${stdout.trim()}' "$@"\n`,
    { mode: 0o755 }));
}

// What the app's folder holds besides its settings and its marker: tokens of work cut off.
const tokensOf = (id) => readdirSync(join(user.data, 'apps', id)).filter((name) => name !== '.env' && name !== 'running');

// The app running as the terminal started it, a program folder as an install has it, and
// the tray started from there with its window open; once the resume has ended, the offer
// of `version`, whose programs are the ones built, is on the page.
async function trayWithAnApp(t, id, version) {
  const port = await freePort();
  user.writeRecipe(id, recipe(id, port));
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stdout + started.stderr);
  // The marker goes first: the tray of a later test brings back what it finds marked.
  t.after(async () => {
    rmSync(join(user.data, 'apps', id), { recursive: true, force: true });
    await removeContainers(`vorlet-${id}`);
    await run('podman', ['volume', 'rm', '-f', `vorlet-${id}-data`]);
  });
  offer = {
    version,
    archive: await makeUpdateArchive(user.root, version, (folder) => {
      copyFileSync(paths.kuvo, join(folder, 'kuvo'));
      copyFileSync(paths.tray, join(folder, 'kuvo-tray'));
    }),
  };
  const programs = join(user.root, `programs-${id}`);
  mkdirSync(programs);
  for (const [name, from] of [['kuvo', paths.kuvo], ['kuvo-tray', paths.tray]]) {
    copyFileSync(from, join(programs, name));
    chmodSync(join(programs, name), 0o755);
  }
  const tray = await Tray.start(desktop, user, {
    program: join(programs, 'kuvo-tray'), args: ['--window'], env: { KUVO_UPDATE_ADDRESS: shared.server.listAddress() },
  });
  t.after(() => tray.stop());
  await tray.waitTrace('the resume to end', (line) => line.word === 'event' && line.details.startsWith('ResumeDone '), { timeout: 120_000 });
  const { browser, page } = await tray.page();
  await page.evaluate(() => document.getElementById('update-look').click());
  await waitFor('the offer', async () => (await page.textContent('#update-title')) === `Version ${version} of the Kuvo is out.`);
  return { tray, browser, page };
}

// Asks for the action on the page and, once the held call has begun, for the update. The
// old program ends with 0 once the new one runs. Whether the update button said that the
// update waits, which the caller checks after what the work left.
async function updateDuring(tray, browser, page, action, began) {
  await page.evaluate((message) => window.ipc.postMessage(message), action);
  await waitFor('the held call to begin', () => existsSync(began), { timeout: 60_000 });
  await page.evaluate(() => document.getElementById('update-button').click());
  const waited = await waitFor('the update button to say that it waits',
    async () => (await page.textContent('#update-label')) === 'Waiting for the work under way ...', { timeout: 5000 })
    .catch(() => false);
  await browser.close();
  assert.deepEqual(await tray.exited(90_000), { code: 0, signal: null });
  await tray.waitTrace('the new program to start', (line) => line.word === 'start' && line.pid !== tray.pid);
  return waited;
}

test('an update asked for during a backup\'s copy waits until the backup is whole and the app runs again', { timeout: 240_000 }, async (t) => {
  const id = uniqueId('updbak');
  const hold = join(user.root, `hold-${id}`);
  const began = join(user.root, `began-${id}`);
  await holdingPodman('volume export', hold, began);
  const { tray, browser, page } = await trayWithAnApp(t, id, '0.3.0');
  writeFileSync(hold, '');
  const waited = await updateDuring(tray, browser, page, `backup:${id}`, began);

  // The backup ended before the old program did: its folder is whole, with no copy under
  // way left in it, and the app runs again with nothing of the backup left in its folder.
  const backups = join(user.root, 'Veltmar AI Kuvo backups');
  const made = readdirSync(backups).filter((name) => name.startsWith(`${id}-`));
  assert.equal(made.length, 1, JSON.stringify(readdirSync(backups)));
  assert.deepEqual(readdirSync(join(backups, made[0])).sort(), ['settings.env', 'volumes.txt', `vorlet-${id}-data.tar`]);
  assert.equal(await containerState(`vorlet-${id}`), 'running');
  assert.ok(existsSync(join(user.data, 'apps', id, 'running')), 'the running marker');
  assert.deepEqual(tokensOf(id), []);
  assert.ok(tray.trace().some((line) => line.pid === tray.pid && line.word === 'event' && line.details.startsWith('AppActionDone ')),
    'the old program saw the backup end');
  assert.ok(waited, 'the update button said that the update waits');
});

test('an update asked for during "Start and open" waits until the app runs with its marker', { timeout: 240_000 }, async (t) => {
  const id = uniqueId('updopen');
  const hold = join(user.root, `hold-${id}`);
  const began = join(user.root, `began-${id}`);
  await holdingPodman('start vorlet-' + id, hold, began);
  const { tray, browser, page } = await trayWithAnApp(t, id, '0.3.1');
  const stopped = await user.kuvo('stop', id);
  assert.equal(stopped.code, 0, stopped.stdout + stopped.stderr);
  await podman('inspect', `vorlet-${id}`);
  writeFileSync(hold, '');
  const waited = await updateDuring(tray, browser, page, `open:${id}`, began);

  // The held start goes on whatever became of the program that asked for it.
  await waitFor('the app to run', async () => (await containerState(`vorlet-${id}`)) === 'running', { timeout: 20_000 });
  assert.ok(existsSync(join(user.data, 'apps', id, 'running')), 'the running marker');
  assert.deepEqual(tokensOf(id), []);
  assert.ok(waited, 'the update button said that the update waits');
});
