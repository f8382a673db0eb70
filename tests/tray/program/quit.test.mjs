// "Quit (apps keep running)": the program ends with status 0 and the apps go on, also
// when the quit comes while a job (an app's start) still runs on its own thread.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  TITLE, Tray, alive, containerState, fetchText, freePort, processTree, requireDesktopAndPodman, sharedDesktop,
  testRecipe, uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('quit');
let port;
let address;
const shared = sharedDesktop({
  containers: [`vorlet-${id}`, `vorlet-${id}s`],
  setup: async () => {
    port = await freePort();
    address = `http://127.0.0.1:${port}/`;
    shared.user.writeRecipe(id, testRecipe(id, 'Quit test', port));
    const started = await shared.user.kuvo('start', id);
    assert.equal(started.code, 0, started.stdout + started.stderr);
  },
});

// Chooses the menu's last item, "Quit (apps keep running)", and waits for the end.
async function quit(tray) {
  const menu = await tray.openMenu(1);
  assert.deepEqual(menu.at(-1), { depth: 0, kind: 'item', enabled: true, id: 'quit', text: 'Quit (apps keep running)' });
  await shared.desktop.keys('Up', 'Return');
  const ended = await tray.exited();
  await waitFor('the web engine processes to end', () => processTree(tray.pid).length === 1 && !alive(tray.pid), { timeout: 10_000 });
  return ended;
}

// What would show a crash at exit in the program's standard error.
function assertNoCrash(tray) {
  for (const sign of ['terminate called', 'Segmentation', 'Aborted', 'AddressSanitizer', 'runtime error', 'QThread: Destroyed']) {
    assert.ok(!tray.err.includes(sign), tray.err);
  }
}

test('"Quit (apps keep running)" ends the program with 0 and the running app keeps answering', { timeout: 120_000 }, async (t) => {
  const tray = await Tray.start(shared.desktop, shared.user, { args: ['--window'] });
  t.after(() => tray.stop());
  await tray.waitTrace('the app seen running', (line) => line.word === 'tooltip' && line.details === `${TITLE}: Quit test running`);
  await tray.waitTrace('the page to say "ready"', (line) => line.word === 'ipc' && line.details === 'ready');
  assert.deepEqual(await quit(tray), { code: 0, signal: null });
  assertNoCrash(tray);
  assert.equal(await containerState(`vorlet-${id}`), 'running');
  assert.match(await fetchText(address), /Kuvo test app/);
});

test('a quit while an app\'s start still runs ends with 0, without a crash at exit', { timeout: 120_000 }, async (t) => {
  // An app that never answers on its ready path: its start waits on its job thread for
  // as long as the quit takes.
  const slow = `${id}s`;
  shared.user.writeRecipe(slow, testRecipe(slow, 'Slow start', await freePort(), { ready: '/never-ready' }));
  const tray = await Tray.start(shared.desktop, shared.user);
  t.after(() => tray.stop());
  await tray.waitTrace('the app seen not installed', (line) => line.word === 'menu-change' && line.details.endsWith('\tSlow start  -  not installed'));
  // Down past "Open the Kuvo" and the apps before it to the app's own submenu, whose
  // first item is "Install and open".
  const menu = await tray.openMenu(1);
  const apps = menu.filter((item) => item.depth === 0 && item.kind === 'submenu');
  const place = apps.findIndex((item) => item.text === 'Slow start  -  not installed');
  assert.ok(place >= 0, JSON.stringify(apps));
  const since = tray.mark();
  await shared.desktop.keys(...Array(place + 2).fill('Down'), 'Right', 'Return');
  await tray.waitTrace('the start to wait for the app', (line) => line.word === 'event' && line.details.startsWith('Progress '), { since });
  assert.deepEqual(await quit(tray), { code: 0, signal: null });
  assertNoCrash(tray);
  const lines = tray.trace().slice(since);
  assert.ok(!lines.some((line) => line.word === 'event' && line.details.startsWith('AppActionDone ')), 'the start had not ended');
  assert.ok(lines.some((line) => line.word === 'end' && line.details === '0'));
});
