// What the programs that the real program starts get of its open files: their three
// standard streams and nothing else. The web engine keeps many descriptors open without
// close-on-exec (its DevTools listening socket, its resource files, shared memory, its
// sockets); a long-running child that inherited them, such as an app's conmon, would hold
// them past the program's end.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Tray, alive, containerState, freePort, podman, requireDesktopAndPodman, sharedDesktop, testRecipe, uniqueId,
  waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('fds');
let user;
let tray;
sharedDesktop({
  containers: [`vorlet-${id}`],
  setup: async (shared) => {
    user = shared.user;
    user.writeRecipe(id, testRecipe(id, 'Descriptors test', await freePort()));
    tray = await Tray.start(shared.desktop, user, { args: ['--window'] });
  },
  teardown: async () => tray?.stop(),
});

// The open files of a process by descriptor: what the descriptor names, and a key for the
// open file when it is one of a kind (a socket, a pipe, a file or folder: its device and
// inode). Character devices such as /dev/null and anonymous inodes (one inode for all of
// their kind) get none: two processes holding them share nothing by that.
function openFiles(pid) {
  const files = new Map();
  for (const name of readdirSync(`/proc/${pid}/fd`)) {
    const path = `/proc/${pid}/fd/${name}`;
    try {
      const target = readlinkSync(path);
      const info = statSync(path);
      const unique = !target.startsWith('anon_inode:') && !info.isCharacterDevice() && !info.isBlockDevice();
      files.set(Number(name), { target, key: unique ? `${info.dev}:${info.ino}` : null });
    } catch {
      // closed meanwhile
    }
  }
  return files;
}

// The descriptors of the other process that hold an open file of the program, besides the
// program's own standard streams (which a child may share by design), as "fd -> target".
function heldOfTheProgram(otherPid) {
  const programs = new Map();
  for (const [fd, file] of openFiles(tray.pid)) if (fd > 2 && file.key) programs.set(file.key, file.target);
  const held = [];
  for (const [fd, file] of openFiles(otherPid)) {
    if (file.key && programs.has(file.key)) held.push(`${fd} -> ${file.target}`);
  }
  return held;
}

// How many descriptors above the standard three of the other process name what one of the
// program's descriptors names (anonymous inodes and devices included): a rough count for
// the log.
function namesInCommon(otherPid) {
  const names = new Set([...openFiles(tray.pid)].filter(([fd]) => fd > 2).map(([, file]) => file.target));
  return [...openFiles(otherPid)].filter(([fd, file]) => fd > 2 && names.has(file.target)).length;
}

async function postFromPage(message) {
  const { browser, page } = await tray.page();
  try {
    await page.evaluate((text) => window.ipc.postMessage(text), message);
  } finally {
    await browser.close();
  }
}

test('an app started from the page: its conmon and its container hold none of the program\'s files', { timeout: 240_000 }, async () => {
  await postFromPage(`open:${id}`);
  await waitFor('the app to run', async () => (await containerState(`vorlet-${id}`)) === 'running', { timeout: 180_000 });
  const [conmon, app] = (await podman('inspect', '--format', '{{.State.ConmonPid}} {{.State.Pid}}', `vorlet-${id}`))
    .split(' ').map(Number);
  assert.ok(alive(conmon) && alive(app), `conmon ${conmon}, app ${app}`);
  // The program holds files of the web engine while its window is open.
  assert.ok(openFiles(tray.pid).size > 20, `${openFiles(tray.pid).size} files`);
  const heldByConmon = heldOfTheProgram(conmon);
  console.log(`# conmon holds ${heldByConmon.length} of the program's open files; ${namesInCommon(conmon)} of its descriptors name what the program's do`);
  const heldByApp = heldOfTheProgram(app);
  console.log(`# the app's process holds ${heldByApp.length} of the program's open files`);
  assert.deepEqual(heldByConmon, []);
  assert.deepEqual(heldByApp, []);
});

test('a program started without waiting (the terminal) holds none of the program\'s files', { timeout: 60_000 }, async (t) => {
  // A terminal that tells its process and stays, as a terminal window does.
  const pidFile = join(user.root, 'terminal.pid');
  writeFileSync(join(user.bin, 'x-terminal-emulator'), `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 120\n`, { mode: 0o755 });
  await postFromPage('terminal');
  const terminal = await waitFor('the terminal to start', () =>
    existsSync(pidFile) && Number(readFileSync(pidFile, 'utf8').trim()));
  t.after(() => {
    try {
      process.kill(terminal, 'SIGKILL');
    } catch {
      // gone
    }
  });
  await waitFor('the terminal to be running sleep', () => readFileSync(`/proc/${terminal}/cmdline`, 'utf8').startsWith('sleep'));
  const held = heldOfTheProgram(terminal);
  console.log(`# the terminal holds ${held.length} of the program's open files; ${namesInCommon(terminal)} of its descriptors name what the program's do`);
  assert.deepEqual(held, []);
});
