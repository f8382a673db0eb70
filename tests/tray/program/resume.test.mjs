// The resume at start: an app that the Kuvo started (its running marker is there) and
// whose container was stopped behind the program's back runs again once the tray is up.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  ENGINE, TITLE, Tray, containerState, fetchText, freePort, requireDesktopAndPodman, runtime, sharedDesktop, testRecipe,
  uniqueId, waitFor,
} from './desktop.mjs';

requireDesktopAndPodman();

const id = uniqueId('resume');
const shared = sharedDesktop({ containers: [`vorlet-${id}`] });

test('an app that was running and was stopped behind the program\'s back runs again after start-up', { timeout: 240_000 }, async (t) => {
  const port = await freePort();
  const address = `http://127.0.0.1:${port}/`;
  const { desktop, user } = shared;
  user.writeRecipe(id, testRecipe(id, 'Resume test', port));
  const started = await user.kuvo('start', id);
  assert.equal(started.code, 0, started.stdout + started.stderr);
  assert.ok(existsSync(join(user.data, 'apps', id, 'running')), 'the running marker');
  await runtime('stop', '-t', '0', `vorlet-${id}`);
  assert.equal(await containerState(`vorlet-${id}`), 'exited');
  assert.equal(await fetchText(address), null);

  const tray = await Tray.start(desktop, user);
  t.after(() => tray.stop());
  await tray.icon();
  const [title, note] = tray.menuFrom(tray.trace()).filter((item) => item.depth === 0 && item.kind === 'item' && item.id === '');
  assert.deepEqual([title.text, note.text], [TITLE, 'Starting what was running before ...']);
  await tray.waitTrace('the resume to end', (line) => line.word === 'event' && line.details.startsWith('ResumeDone '), { timeout: 180_000 });
  await waitFor('the app to answer again', async () => (await fetchText(address))?.includes('Kuvo test app'), { timeout: 60_000 });
  assert.equal(await containerState(`vorlet-${id}`), 'running');
  // The read after the resume shows it running in the tooltip and the menu.
  await tray.waitTrace('the tooltip', (line) => line.word === 'tooltip' && line.details === `${TITLE}: Resume test running`);
  assert.equal(tray.note(), `${ENGINE.name} is running`);
});
