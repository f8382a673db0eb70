// The update from a local latest-version list, asked for on the dashboard: the program
// replaces its own file, starts the new one with its window open, and ends; the new
// process runs the new file.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  copyFileSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Tray, alive, commandLine, paths, requireDesktopAndPodman, run, sharedDesktop, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const platform = `linux-${process.arch === 'arm64' ? 'arm64' : 'x86_64'}`;
const newKuvo = '#!/bin/sh\necho "kuvo 0.3.0"\n';
let desktop;
let user;
let server;
let archive;
sharedDesktop({
  setup: async (shared) => {
    ({ desktop, user } = shared);
    // The archive as the maker publishes it: one folder with the programs. Its kuvo-tray is
    // the program as built, a file of its own.
    const folder = join(user.root, 'staging', 'kuvo-0.3.0');
    mkdirSync(folder, { recursive: true });
    copyFileSync(paths.tray, join(folder, 'kuvo-tray'));
    writeFileSync(join(folder, 'kuvo'), newKuvo, { mode: 0o755 });
    writeFileSync(join(folder, 'README.txt'), 'Kuvo 0.3.0\n');
    const packed = await run('tar', ['-czf', join(user.root, 'kuvo-0.3.0.tar.gz'), '-C', join(user.root, 'staging'), 'kuvo-0.3.0']);
    assert.equal(packed.code, 0, packed.stderr);
    archive = readFileSync(join(user.root, 'kuvo-0.3.0.tar.gz'));
    const list = `# Kuvo\nformat 1\n${platform} 0.3.0 ${archive.length} ${createHash('sha256').update(archive).digest('hex')} kuvo-0.3.0.tar.gz\n`;
    server = http.createServer((request, response) => {
      if (request.url === '/kuvo/latest.txt') return response.end(list);
      if (request.url === '/downloads/kuvo-0.3.0.tar.gz') return response.end(archive);
      response.statusCode = 404;
      return response.end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  },
  teardown: async () => {
    server?.close();
  },
});

test('the update replaces the program, which comes back with its window open and runs the new file', { timeout: 240_000 }, async (t) => {
  const programs = user.installPrograms();
  const program = join(programs, 'kuvo-tray');
  const oldFile = statSync(program).ino;
  const tray = await Tray.start(desktop, user, {
    program,
    args: ['--window'],
    env: { KUVO_UPDATE_ADDRESS: `http://127.0.0.1:${server.address().port}/kuvo/latest.txt` },
  });
  t.after(() => tray.stop());
  const { browser, page } = await tray.page();
  await waitFor('the state on the page', () => page.isVisible('#advanced-toggle'));
  await page.click('#advanced-toggle', { force: true });
  await page.click('#update-look', { force: true });
  await waitFor('the offer on the page', async () => (await page.textContent('#update-title')) === 'Version 0.3.0 of the Kuvo is out.');
  // "Update now" is pressed once the DevTools client has gone: the old program ends
  // under it, and a client left behind waits long for an answer it never gets.
  await page.evaluate(() => setTimeout(() => document.getElementById('update-button').click(), 300));
  await browser.close();
  // The old program ends with 0 once it has started the new one.
  assert.deepEqual(await tray.exited(60_000), { code: 0, signal: null });
  const successor = await tray.waitTrace('the new program to start', (line) => line.word === 'start' && line.pid !== tray.pid);
  assert.equal(successor.details, program);
  await tray.waitTrace('the new window\'s page to say "ready"',
    (line) => line.pid === successor.pid && line.word === 'ipc' && line.details === 'ready', { timeout: 60_000 });
  assert.ok(alive(successor.pid));
  // "--window" as before, and the file in which the new program said that it runs.
  assert.ok(commandLine(successor.pid).startsWith(`${program} --window --started-file=${join(user.data, 'update', 'started-')}`),
    commandLine(successor.pid));
  const running = readlinkSync(`/proc/${successor.pid}/exe`);
  assert.equal(running, program);
  assert.equal(statSync(`/proc/${successor.pid}/exe`).ino, statSync(program).ino);
  assert.notEqual(statSync(program).ino, oldFile, 'the file was replaced');
  assert.equal(readFileSync(join(programs, 'kuvo'), 'utf8'), newKuvo);
  // The old program ended only once the new one had said that it runs, its icon shown and
  // its event loop running; the programs it kept until then are gone.
  const ended = tray.trace().find((line) => line.pid === tray.pid && line.word === 'end');
  const up = tray.trace().find((line) => line.pid === successor.pid && line.word === 'event'
    && line.details.startsWith('LoopRunning '));
  const shown = tray.trace().find((line) => line.pid === successor.pid && line.word === 'icon-shown');
  assert.ok(shown && up && shown.t <= up.t && up.t <= ended.t, 'the old program ended before the new one was up');
  assert.deepEqual(readdirSync(programs).sort(), ['README.txt', 'kuvo', 'kuvo-tray']);
  assert.deepEqual(readdirSync(join(user.data, 'update')), []);
  assert.equal((await desktop.dashboardWindows()).length, 1);
});
