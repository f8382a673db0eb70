// Updates that must not hurt: a "kuvo update" typed in a terminal while the tray starts,
// and updates whose new menu-bar program does not run or is no program file. A local web
// server on 127.0.0.1 serves the latest-version list and archives made with tar.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Tray, alive, makeUpdateArchive, paths, requireDesktopAndPodman, sharedUpdateDesktop, sleep, start, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const newKuvo = '#!/bin/sh\necho "kuvo 0.3.0"\n';
let desktop;
let user;
// What the server offers now: the list's version, the archive, and how it is sent.
let offer = null;
const shared = sharedUpdateDesktop(() => offer, (ready) => {
  ({ desktop, user } = ready);
});
const listAddress = () => shared.server.listAddress();

const makeArchive = (version, fill) => makeUpdateArchive(user.root, version, fill);

function programsOf(folder) {
  return readdirSync(folder).sort();
}

test('a "kuvo update" under way keeps its download when the tray starts; only an abandoned one goes', { timeout: 120_000 }, async (t) => {
  const programs = user.installPrograms();
  // About 10 s of download: random bytes do not shrink in the archive.
  offer = {
    version: '0.3.0',
    archive: await makeArchive('0.3.0', (folder) => {
      writeFileSync(join(folder, 'kuvo'), newKuvo, { mode: 0o755 });
      writeFileSync(join(folder, 'padding.bin'), randomBytes(100_000));
    }),
    trickle: { bytes: 4096, every: 400 },
  };
  const update = join(user.data, 'update');
  let out = '';
  let err = '';
  const typed = start(join(programs, 'kuvo'), ['update'], {
    env: { PATH: process.env.PATH, HOME: user.home, KUVO_HOME: user.data, KUVO_UPDATE_ADDRESS: listAddress() },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  typed.stdout.on('data', (chunk) => { out += chunk; });
  typed.stderr.on('data', (chunk) => { err += chunk; });
  await waitFor('the download to start', () => existsSync(update) && readdirSync(update).length > 0);
  // What an update that was stopped half-way left: nobody holds it.
  mkdirSync(join(update, 'fetch-abandoned'), { recursive: true });
  writeFileSync(join(update, 'fetch-abandoned', 'kuvo-0.2.9.tar.gz'), 'half');

  // The tray starts with the same data folder; its watch clears the update folder 5 s on.
  const tray = await Tray.start(desktop, user);
  t.after(() => tray.stop());
  await waitFor('the watch to clear the abandoned download', () => !existsSync(join(update, 'fetch-abandoned')), { timeout: 30_000 });
  assert.ok(alive(typed.pid), 'the download was still under way when the watch cleared');
  assert.deepEqual(await typed.ended, { code: 0, signal: null }, `${out}\n${err}`);
  assert.equal(out, 'Version 0.3.0 is out. This Kuvo is version 0.2.0-alpha.15.\n'
    + 'Fetched and checked: size and SHA-256 are the ones the website names.\n'
    + 'The Kuvo is now version 0.3.0. The apps kept running.\n');
  assert.equal(readFileSync(join(programs, 'kuvo'), 'utf8'), newKuvo);
  assert.deepEqual(readdirSync(update), []);
  assert.ok(alive(tray.pid));
});

test('an update whose new tray does not run, or is no program file, leaves this tray and its programs', { timeout: 240_000 }, async (t) => {
  const programs = user.installPrograms();
  const program = join(programs, 'kuvo-tray');
  const before = { tray: statSync(program).ino, kuvo: statSync(join(programs, 'kuvo')).ino };
  const tray = await Tray.start(desktop, user, { program, args: ['--window'], env: { KUVO_UPDATE_ADDRESS: listAddress() } });
  t.after(() => tray.stop());

  const didNotStart = 'The new version did not start, so the one before was put back. Try again later, '
    + 'or get the newest Kuvo from https://kuvo.veltmar.ai/download';
  const noFile = 'The archive\'s "kuvo-tray" is not a program file, so nothing was changed. '
    + 'Get the newest Kuvo from https://kuvo.veltmar.ai/download';
  const cases = [
    // Its kuvo-tray ends at once: started, then seen not to run.
    { version: '0.3.1', tray: (at) => writeFileSync(at, '#!/bin/sh\nexit 0\n', { mode: 0o755 }), said: didNotStart, start: 'started' },
    // Its kuvo-tray is text, which the system does not start at all.
    { version: '0.3.2', tray: (at) => writeFileSync(at, 'not a program\n', { mode: 0o755 }), said: didNotStart, start: 'start-failed' },
    // Its kuvo-tray is a folder, or a link: refused before anything is replaced.
    { version: '0.3.3', tray: (at) => mkdirSync(join(at, 'Contents'), { recursive: true }), said: noFile, start: null },
    { version: '0.3.4', tray: (at) => symlinkSync('kuvo', at), said: noFile, start: null },
  ];
  for (const c of cases) {
    offer = {
      version: c.version,
      archive: await makeArchive(c.version, (folder) => {
        writeFileSync(join(folder, 'kuvo'), newKuvo, { mode: 0o755 });
        c.tray(join(folder, 'kuvo-tray'));
      }),
    };
    const since = tray.mark();
    const { browser, page } = await tray.page();
    await page.evaluate(() => document.getElementById('update-look').click());
    await waitFor(`the offer of ${c.version}`, async () => (await page.textContent('#update-title')) === `Version ${c.version} of the Kuvo is out.`);
    // Pressed once the DevTools client has gone, in case the program ends under it.
    await page.evaluate(() => setTimeout(() => document.getElementById('update-button').click(), 300));
    await browser.close();

    // The tray stays and says why in its note; it never ends on the way.
    await tray.noteBecomes(c.said, { since });
    assert.ok(alive(tray.pid));
    const starts = tray.trace().slice(since).filter((line) => line.word === 'started' || line.word === 'start-failed');
    assert.deepEqual(starts.map((line) => line.word), c.start ? [c.start] : [], c.version);
    // The same program files as before, and nothing kept beside them or in the data folder.
    assert.equal(statSync(program).ino, before.tray, c.version);
    assert.equal(statSync(join(programs, 'kuvo')).ino, before.kuvo, c.version);
    assert.equal(readFileSync(program).equals(readFileSync(paths.tray)), true);
    assert.deepEqual(programsOf(programs), ['kuvo', 'kuvo-tray'], c.version);
    assert.deepEqual(readdirSync(join(user.data, 'update')), [], c.version);

    // The page tells it whole, and the offer can be taken again.
    const again = await tray.page();
    await waitFor('the problem on the page', async () => (await again.page.textContent('#update-text')) === c.said);
    assert.equal(await again.page.textContent('#update-label'), 'Try again');
    await again.browser.close();
    await sleep(200);
  }
  assert.equal((await desktop.dashboardWindows()).length, 1);
});
