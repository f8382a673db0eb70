// The program's start, its icon in the tray host, its menu and its three ways of ending
// or staying: no tray host, the menu's "Quit", and a window that cannot be made.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  Desktop, TITLE, Tray, alive, freePort, processTree, requireDesktopAndPodman, sharedDesktop, testRecipe, uniqueId,
  waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('menu');
let desktop;
let user;
let port;
// Recipes of a stranger whose names would put a forged second line under an app in the
// menu: Qt draws the line and paragraph separators as line breaks.
const forged = ['\u2028', '\u2029'].map((separator, i) => ({
  id: uniqueId(`forged${i}`),
  name: `Forged${separator}Gitea  -  running`,
}));
sharedDesktop({
  setup: async (shared) => {
    ({ desktop, user } = shared);
    port = await freePort();
    user.writeRecipe(id, testRecipe(id, 'Menu test', port));
    for (const recipe of forged) user.writeRecipe(recipe.id, testRecipe(recipe.id, recipe.name, await freePort()));
  },
});

// Starts the program; it is ended when the test ends, however the test ends.
async function startTray(t, desktopToUse, options) {
  const tray = await Tray.start(desktopToUse, user, options);
  t.after(() => tray.stop());
  return tray;
}

test('without a desktop tray the program says why and ends with status 1', async (t) => {
  const bare = await Desktop.start({ trayHost: false });
  try {
    const cases = [
      [bare, {}, 'The tray menu could not be created: This desktop has no tray to show the icon in.'],
      [bare, { env: { DISPLAY: '' } },
        'The tray menu could not be created: No desktop was found: neither DISPLAY nor WAYLAND_DISPLAY is set.'],
    ];
    for (const [where, options, sentence] of cases) {
      const tray = await startTray(t, where, options);
      const ended = await tray.exited();
      assert.deepEqual(ended, { code: 1, signal: null }, tray.err);
      assert.ok(tray.err.split('\n').includes(sentence), tray.err);
      assert.equal(tray.out, '');
    }
  } finally {
    bare.stop();
  }
});

test('the icon sits in the tray host; its menu holds the title, the apps, the note and the actions', async (t) => {
  const tray = await startTray(t, desktop);
  const icon = await tray.icon();
  assert.ok(icon.width >= 16 && icon.height >= 16, `${icon.width}x${icon.height}`);
  await tray.waitTrace('the first state read', (line) => line.word === 'event' && line.details.startsWith('StateRead '));

  // A left click opens the menu, as the right button does.
  const menu = await tray.openMenu(1);
  await desktop.screenshot('tray-menu');
  const top = menu.filter((item) => item.depth === 0);
  const shown = top.map((item) => [item.kind, item.id, item.text, item.enabled]);
  const apps = top.filter((item) => item.kind === 'submenu');
  assert.deepEqual(apps.map((item) => item.text.split('  -  ')[0]), ['n8n', 'Gitea', 'Open WebUI', 'Ollama', 'Menu test']);
  assert.deepEqual(shown.filter(([kind]) => kind !== 'submenu'), [
    ['item', '', TITLE, false],
    ['item', 'window', 'Open the Kuvo', true],
    ['separator', '', '', true],
    ['separator', '', '', true],
    ['item', '', 'Podman is running', false],
    ['item', 'refresh', 'Refresh', true],
    ['item', 'data', 'Open the data folder', true],
    ['item', 'update', 'Look for a newer version', true],
    ['separator', '', '', true],
    ['item', 'quit', 'Quit (apps keep running)', true],
  ]);
  // The apps stand between the two separators; the app's submenu follows its state.
  assert.deepEqual(top.slice(3, 8).map((item) => item.kind), Array(5).fill('submenu'));
  // Only one line of text each: the forged recipes are not in the menu.
  assert.deepEqual(menu.filter((item) => /[\n\v\f\r\u0085\u2028\u2029]/.test(item.text)), []);
  const ours = menu.indexOf(apps.at(-1));
  assert.equal(menu[ours].text, 'Menu test  -  not installed');
  assert.deepEqual(menu.slice(ours + 1, ours + 5).map((item) => [item.depth, item.kind, item.id, item.text, item.enabled]), [
    [1, 'item', `open:${id}`, 'Install and open', true],
    [1, 'item', `stop:${id}`, 'Stop', false],
    [1, 'separator', '', '', true],
    [1, 'item', '', `http://127.0.0.1:${port}/`, false],
  ]);
  await desktop.keys('Escape');
  await waitFor('the menu to close', async () => (await desktop.shownWindows()).every((window) => window.height < 100));

  const since = tray.mark();
  await tray.openMenu(3);
  // Opening the menu asks for a state read when the last one is older than 3 s.
  assert.ok(tray.trace().slice(since).some((line) => line.word === 'event' && line.details.startsWith('RefreshIfStale')));
  await desktop.keys('Escape');

  // "Open the Kuvo" is the first item that can be chosen.
  await tray.openMenu(1);
  await desktop.keys('Down', 'Return');
  const [window] = await waitFor('the dashboard window', () => desktop.dashboardWindows().then((found) => found.length === 1 && found));
  assert.deepEqual([window.width, window.height], [1120, 760]);
  await tray.waitTrace('the page to say "ready"', (line) => line.word === 'ipc' && line.details === 'ready');

  // Chosen again, it brings the open window forward instead of opening a second one.
  const again = tray.mark();
  await tray.openMenu(1);
  await desktop.keys('Down', 'Return');
  await tray.waitTrace('the window to be focused', (line) => line.word === 'window-focused', { since: again });
  assert.equal((await desktop.dashboardWindows()).length, 1);
  assert.equal(tray.trace().filter((line) => line.word === 'window-opened').length, 1);

  // "Quit (apps keep running)" is the last item: the program ends with 0, its web engine
  // processes with it.
  await tray.openMenu(1);
  await desktop.keys('Up', 'Return');
  assert.deepEqual(await tray.exited(), { code: 0, signal: null });
  await waitFor('the web engine processes to end', () => processTree(tray.pid).length === 1 && !alive(tray.pid), { timeout: 10_000 });
});

test('run as root with the web engine sandbox on, the window is refused with a note and the tray stays', { skip: process.getuid() !== 0 && 'not run as root' }, async (t) => {
  const tray = await startTray(t, desktop, { args: ['--window'], sandboxOff: false });
  const note = 'The window could not be opened: The web view does not run as the root user.';
  await tray.waitTrace('the note', (line) => line.word === 'menu-change' && line.details.endsWith(`\t${note}`));
  await tray.icon();
  assert.ok(alive(tray.pid));
  assert.deepEqual(await desktop.dashboardWindows(), []);
  assert.ok(!tray.trace().some((line) => line.word === 'window-opened'));
  // The menu still works: "Open the Kuvo" asks again and is refused again.
  const since = tray.mark();
  await tray.openMenu(1);
  await desktop.keys('Down', 'Return');
  await tray.waitTrace('the note again', (line) => line.word === 'menu-change' && line.details.endsWith(`\t${note}`), { since });
  assert.ok(alive(tray.pid));
});
