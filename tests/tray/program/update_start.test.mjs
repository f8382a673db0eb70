// After an update the tray starts the new version's menu-bar program and ends only once
// that one says it is up (its icon shown, its event loop running). A new program that
// hangs, or ends before it says so, is ended and the programs before it are put back,
// but never over those that a "kuvo update" typed meanwhile put in place; what a tray
// killed meanwhile kept is cleared by the next tray that runs. A local web server on
// 127.0.0.1 serves the latest-version list and archives made with tar.
import assert from 'node:assert/strict';
import {
  copyFileSync, existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Tray, alive, containerState, freePort, makeUpdateArchive, paths, podman, removeContainers, requireDesktopAndPodman,
  run, sharedUpdateDesktop, testRecipe, uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const didNotStart = 'The new version did not start, so the one before was put back. Try again later, '
  + 'or get the newest Kuvo from https://kuvo.veltmar.ai/download';
const saidNothing = (seconds) => `The new version did not say it was running within ${seconds} seconds and was ended, `
  + 'so the one before was put back. Try again later, or get the newest Kuvo from https://kuvo.veltmar.ai/download';
const leftToTheOther = 'The new version did not start, and another update has put its own programs in place '
  + 'since, so they were left as they are. Quit the Kuvo and start it again.';

let desktop;
let user;
// What the server offers now: the list's version and the archive.
let offer = null;
const shared = sharedUpdateDesktop(() => offer, (ready) => {
  ({ desktop, user } = ready);
});
const listAddress = () => shared.server.listAddress();

// An archive of one folder "kuvo-<version>" with these files.
const makeArchive = (version, files) => makeUpdateArchive(user.root, version, (folder) => {
  for (const [name, content] of Object.entries(files)) writeFileSync(join(folder, name), content, { mode: 0o755 });
});

// A fresh program folder as an install has it, with a README; the files' inodes.
function freshPrograms() {
  rmSync(join(user.root, 'programs'), { recursive: true, force: true });
  const programs = user.installPrograms();
  writeFileSync(join(programs, 'README.txt'), 'Kuvo 0.2.0-alpha.15\n');
  return programs;
}

function inodes(programs) {
  return Object.fromEntries(['kuvo', 'kuvo-tray', 'README.txt'].map((name) => [name, statSync(join(programs, name)).ino]));
}

// A new kuvo-tray that writes its process id into `marker`, then waits until `go` is
// there and ends, or runs on when there is no `go`.
function waitingTray(marker, go) {
  return `#!/bin/sh\necho $$ > '${marker}'\nwhile [ ! -e '${go}' ]; do sleep 0.1; done\nexit 1\n`;
}

// Offers the version, opens the page, and presses "Update now" once the DevTools client
// has gone (the program may end under it).
async function updateTo(tray, version, files) {
  offer = { version, archive: await makeArchive(version, files) };
  const { browser, page } = await tray.page();
  await page.evaluate(() => document.getElementById('update-look').click());
  await waitFor(`the offer of ${version}`, async () => (await page.textContent('#update-title')) === `Version ${version} of the Kuvo is out.`);
  await page.evaluate(() => setTimeout(() => document.getElementById('update-button').click(), 300));
  await browser.close();
}

// The process id that a new kuvo-tray wrote into `marker` once it started.
const startedPid = (marker) => waitFor('the new tray to start', () => existsSync(marker) && Number(readFileSync(marker, 'utf8').trim()));

// A tray with its window open in a fresh program folder, updated to `version` whose
// kuvo-tray starts and then waits for its "go" file (it never says it is up).
async function updateToAWaitingTray(t, version, kuvo) {
  const programs = freshPrograms();
  const tray = await Tray.start(desktop, user, {
    program: join(programs, 'kuvo-tray'), args: ['--window'], env: { KUVO_UPDATE_ADDRESS: listAddress() },
  });
  t.after(() => tray.stop());
  const marker = join(user.root, `pid-${version}`);
  const go = join(user.root, `go-${version}`);
  const since = tray.mark();
  await updateTo(tray, version, { kuvo, 'kuvo-tray': waitingTray(marker, go), 'README.txt': `Kuvo ${version}\n` });
  return { programs, tray, since, go, pid: await startedPid(marker) };
}

const hiddenIn = (folder) => readdirSync(folder).filter((name) => name.startsWith('.'));

test('a new tray that hangs before its icon, or ends before it says it is up, is ended and the one before put back', { timeout: 120_000 }, async (t) => {
  const programs = freshPrograms();
  const before = inodes(programs);
  const tray = await Tray.start(desktop, user, {
    program: join(programs, 'kuvo-tray'),
    args: ['--window'],
    // The 20 s wait for the new program's word, shortened.
    env: { KUVO_UPDATE_ADDRESS: listAddress(), KUVO_TRAY_NEW_VERSION_WAIT: '6' },
  });
  t.after(() => tray.stop());
  const cases = [
    // Hangs: never shows an icon. It is ended once the wait is over, and the note says
    // that it ran without saying so.
    { version: '0.3.1', tray: (marker) => `#!/bin/sh\necho $$ > '${marker}'\nexec sleep 600\n`, ends: 'ended', note: saidNothing(6) },
    // Runs four seconds and ends: the end before its word is enough.
    { version: '0.3.2', tray: (marker) => `#!/bin/sh\necho $$ > '${marker}'\nsleep 4\nexit 0\n`, ends: 'itself', note: didNotStart },
  ];
  for (const c of cases) {
    const marker = join(user.root, `pid-${c.version}`);
    const since = tray.mark();
    const asked = Date.now();
    await updateTo(tray, c.version, { kuvo: '#!/bin/sh\necho new\n', 'kuvo-tray': c.tray(marker), 'README.txt': `Kuvo ${c.version}\n` });
    const pid = await startedPid(marker);
    await tray.noteBecomes(c.note, { since });
    const took = Date.now() - asked;
    // The hanging one was ended; the other one had ended by itself before the wait was over.
    assert.equal(alive(pid), false, c.version);
    if (c.ends === 'ended') assert.ok(took >= 6_000, `put back after ${took} ms`);
    // The programs and the README are the very files of before; nothing is left beside
    // them or in the data folder; the tray stays.
    assert.deepEqual(inodes(programs), before, c.version);
    assert.equal(readFileSync(join(programs, 'README.txt'), 'utf8'), 'Kuvo 0.2.0-alpha.15\n');
    assert.deepEqual(readdirSync(programs).sort(), ['README.txt', 'kuvo', 'kuvo-tray'], c.version);
    assert.deepEqual(readdirSync(join(user.data, 'update')), [], c.version);
    assert.ok(alive(tray.pid));
  }
});

test('a put-back leaves the programs that a "kuvo update" in a terminal put in place meanwhile', { timeout: 120_000 }, async (t) => {
  // 0.4.0's kuvo is a real program, which the terminal runs.
  const { programs, tray, since, go, pid } = await updateToAWaitingTray(t, '0.4.0', readFileSync(paths.kuvo));

  // Meanwhile the user updates to 0.5.0 in a terminal, with the kuvo now in place.
  const newer = { kuvo: '#!/bin/sh\necho "kuvo 0.5.0"\n', 'kuvo-tray': '#!/bin/sh\necho "kuvo-tray 0.5.0"\n', 'README.txt': 'Kuvo 0.5.0\n' };
  offer = { version: '0.5.0', archive: await makeArchive('0.5.0', newer) };
  const typed = await run(join(programs, 'kuvo'), ['update'], {
    env: { PATH: process.env.PATH, HOME: user.home, KUVO_HOME: user.data, KUVO_UPDATE_ADDRESS: listAddress() },
  });
  assert.equal(typed.code, 0, typed.stderr);
  assert.ok(typed.stdout.endsWith('The Kuvo is now version 0.5.0. The apps kept running.\n'), typed.stdout);
  // Then the new tray ends before it said it is up.
  writeFileSync(go, '');
  await tray.noteBecomes(leftToTheOther, { since });
  assert.equal(alive(pid), false);
  for (const [name, content] of Object.entries(newer)) {
    assert.equal(readFileSync(join(programs, name), 'utf8'), content, name);
  }
  assert.deepEqual(readdirSync(programs).sort(), ['README.txt', 'kuvo', 'kuvo-tray']);
  assert.deepEqual(readdirSync(join(user.data, 'update')), []);
  assert.ok(alive(tray.pid));
});

test('what a tray killed while it waited kept is cleared by the next tray that runs', { timeout: 120_000 }, async (t) => {
  const { programs, tray, go, pid } = await updateToAWaitingTray(t, '0.6.0', '#!/bin/sh\necho new\n');
  // The tray is killed while it waits; the new one, which never came up, ends too.
  process.kill(tray.pid, 'SIGKILL');
  await tray.exited(10_000);
  writeFileSync(go, '');
  await waitFor('the new tray to end', () => !alive(pid));
  const kept = hiddenIn(programs);
  assert.deepEqual(kept.map((name) => name.replace(/-[A-Za-z0-9]{6}$/, '')).sort(), ['.README.txt.old', '.kuvo-tray.old', '.kuvo.old']);

  // The user puts a tray that runs in place, as the note of such a tray would tell, and
  // starts it: once it runs, what nobody holds any more is cleared.
  copyFileSync(paths.tray, join(programs, 'kuvo-tray'));
  const next = await Tray.start(desktop, user, { program: join(programs, 'kuvo-tray') });
  t.after(() => next.stop());
  await waitFor('the kept copies to be cleared', () => hiddenIn(programs).length === 0, { timeout: 30_000 });
  await waitFor('the started file to be cleared', () => readdirSync(join(user.data, 'update')).length === 0, { timeout: 10_000 });
  assert.deepEqual(readdirSync(programs).sort(), ['README.txt', 'kuvo', 'kuvo-tray']);
  assert.ok(alive(next.pid));
});

test('a new tray whose old one has given up on it ends without bringing back any app', { timeout: 120_000 }, async (t) => {
  // An app left running whose container stopped behind the program's back: a tray that
  // resumes starts it again.
  const id = uniqueId('given');
  const port = await freePort();
  user.writeRecipe(id, testRecipe(id, 'Given up test', port));
  // The marker goes first: the tray of a later test brings back what it finds marked.
  t.after(() => {
    rmSync(join(user.data, 'apps', id), { recursive: true, force: true });
    return removeContainers(`vorlet-${id}`);
  });
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stdout + started.stderr);
  await podman('stop', '-t', '0', `vorlet-${id}`);
  // The file it was to say that it runs in is gone: the tray that started it stopped
  // waiting, puts the programs before back, and ends it.
  const tray = await Tray.start(desktop, user, { args: ['--window', `--started-file=${join(user.data, 'update', 'started-gone')}`] });
  t.after(() => tray.stop());
  assert.deepEqual(await tray.exited(30_000), { code: 1, signal: null });
  assert.equal(tray.trace().some((line) => line.word === 'event' && line.details.startsWith('ResumeDone ')), false);
  assert.equal(await containerState(`vorlet-${id}`), 'exited');
  assert.ok(existsSync(join(user.data, 'apps', id, 'running')), 'the app is still wanted, for the next resume');
});

test('a tray started beside an update cut off between its renames finishes it and says how to run the new version', { timeout: 120_000 }, async (t) => {
  // The update in a terminal is killed at its renames, one after the other, until one
  // run leaves the new kuvo beside the old kuvo-tray. The new programs are the ones built
  // with a line added at their end.
  const newer = { kuvo: Buffer.concat([readFileSync(paths.kuvo), Buffer.from('\n# 0.7.0\n')]),
    'kuvo-tray': Buffer.concat([readFileSync(paths.tray), Buffer.from('\n# 0.7.0\n')]) };
  offer = { version: '0.7.0', archive: await makeArchive('0.7.0', newer) };
  const env = { PATH: process.env.PATH, HOME: user.home, KUVO_HOME: user.data, KUVO_UPDATE_ADDRESS: listAddress() };
  let programs;
  const isNew = (name) => readFileSync(join(programs, name)).equals(newer[name]);
  for (let point = 1; ; point += 1) {
    assert.ok(point < 20, 'no kill point left two versions');
    programs = freshPrograms();
    await run('strace', ['-f', '-qq', '-o', '/dev/null', '-e', 'trace=rename,renameat,renameat2',
      '-e', `inject=rename,renameat,renameat2:signal=KILL:when=${point}`, join(programs, 'kuvo'), 'update'], { env });
    if (isNew('kuvo') && !isNew('kuvo-tray')) break;
  }
  // The user starts the menu-bar program, the old one: it finishes the update and says so.
  const tray = await Tray.start(desktop, user, { program: join(programs, 'kuvo-tray') });
  t.after(() => tray.stop());
  await tray.noteBecomes('The new version is in place. Quit the Kuvo and start it again.', { timeout: 30_000 });
  assert.ok(isNew('kuvo') && isNew('kuvo-tray'));
  assert.deepEqual(readdirSync(programs).sort(), ['README.txt', 'kuvo', 'kuvo-tray']);
  assert.ok(alive(tray.pid));
});
