// A page that misbehaves and sends a burst of "refresh" messages: the real program reads
// the states one read at a time, the refreshes that come while a read runs make one more
// read after it, and Podman keeps answering.
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Tray, requireDesktopAndPodman, sharedDesktop, waitFor } from './desktop.mjs';

requireDesktopAndPodman();

const BURST = 200;
let user;
let tray;
let callsFile;
sharedDesktop({
  setup: async (shared) => {
    user = shared.user;
    // A podman first on the program's PATH that writes down when each call starts and
    // ends around the real one, so that the calls that ran at once can be counted.
    const real = spawnSync('sh', ['-c', 'command -v podman'], { encoding: 'utf8' }).stdout.trim();
    callsFile = join(user.root, 'podman-runs.txt');
    writeFileSync(join(user.bin, 'podman'), `#!/bin/sh
printf 'start %s %s\\n' "$$" "$*" >> '${callsFile}'
'${real}' "$@"
status=$?
printf 'end %s\\n' "$$" >> '${callsFile}'
exit $status
`, { mode: 0o755 });
    tray = await Tray.start(shared.desktop, user, { args: ['--window'] });
  },
  teardown: async () => tray?.stop(),
});

// The lines of the calls file: "start <pid> <arguments>" and "end <pid>", in order.
const runs = () => (existsSync(callsFile) ? readFileSync(callsFile, 'utf8').split('\n').filter(Boolean) : []);
const calls = () => runs().filter((line) => line.startsWith('start '));

// The most calls that ran at the same time among these lines.
function mostAtOnce(lines) {
  let running = 0;
  let most = 0;
  for (const line of lines) {
    running += line.startsWith('start ') ? 1 : -1;
    most = Math.max(most, running);
  }
  return most;
}

// Waits until the program has made no runtime call and ended no state read for `quiet` ms.
async function settled(since, quiet = 1500) {
  const look = () => `${runs().length} ${tray.trace().slice(since).filter(isRead).length}`;
  let last = look();
  let still = Date.now();
  await waitFor('the runtime calls to stop', () => {
    const now = look();
    if (now !== last) {
      last = now;
      still = Date.now();
    }
    return Date.now() - still >= quiet;
  }, { timeout: 180_000, every: 100 });
}

const isRead = (line) => line.word === 'event' && line.details.startsWith('StateRead ');

test(`${BURST} refreshes at once from the page: one state read at a time, one more at most once the last has come, and Podman keeps answering`, { timeout: 240_000 }, async () => {
  const { browser, page } = await tray.page();
  try {
    await tray.waitTrace('the resume to end', (line) => line.word === 'event' && line.details.startsWith('ResumeDone '));
    await settled(0);
    await waitFor('the runtime on the page', async () => (await page.textContent('#runtime-title')) === 'Local apps can run');
    // Every title the page shows from now on.
    await page.evaluate(() => {
      const title = document.getElementById('runtime-title');
      window.seenTitles = [];
      new MutationObserver(() => window.seenTitles.push(title.textContent))
        .observe(title, { childList: true, characterData: true, subtree: true });
    });
    // What one read asks of Podman (which runtime answers, the containers).
    const single = tray.mark();
    const callsBeforeOne = calls().length;
    await page.evaluate(() => window.ipc.postMessage('refresh'));
    await tray.waitTrace('one state read', isRead, { since: single });
    await settled(single);
    const perRead = calls().length - callsBeforeOne;
    assert.ok(perRead >= 1, 'a read asks Podman');

    const since = tray.mark();
    const runsBefore = runs().length;
    await page.evaluate((count) => {
      for (let i = 0; i < count; i += 1) window.ipc.postMessage('refresh');
    }, BURST);
    await tray.waitTrace('every refresh to arrive', () =>
      tray.trace().slice(since).filter((line) => line.word === 'ipc' && line.details === 'refresh').length === BURST,
    { since, timeout: 120_000 });
    await settled(since);

    const lines = tray.trace().slice(since);
    const reads = lines.filter(isRead).length;
    const burstRuns = runs().slice(runsBefore);
    const burstCalls = burstRuns.filter((line) => line.startsWith('start ')).length;
    const atOnce = mostAtOnce(burstRuns);
    const longest = Math.max(...lines.filter((line) => line.word === 'event').map((line) => Number(line.details.split(' ')[1])));
    console.log(`# ${BURST} refreshes: ${reads} state reads, ${burstCalls} runtime calls (one read makes ${perRead}), `
      + `${atOnce} at once at most; the longest event held the main thread ${(longest / 1000).toFixed(1)} ms`);
    // One read at a time, and a read asks one thing at a time.
    assert.equal(atOnce, 1, `${atOnce} runtime calls at once`);
    // Once the last refresh was handled, the read under way and the one read it asked for
    // end, and no more.
    const lastRefresh = lines.findLastIndex((line) => line.word === 'event' && line.details.startsWith('PageMessage '));
    const readsAfter = lines.slice(lastRefresh + 1).filter(isRead).length;
    assert.ok(readsAfter <= 2, `${readsAfter} state reads after the last refresh`);
    // Podman answered every read: the page never said that apps cannot run.
    assert.equal(await page.textContent('#runtime-title'), 'Local apps can run');
    assert.ok(!(await page.evaluate(() => window.seenTitles)).includes('Local apps cannot run yet'));
    assert.equal(tray.note(), 'Podman is running');
  } finally {
    await browser.close();
  }
});
