// The tray program's memory, wake-ups and speed, measured on the real program under Xvfb
// with trayer (the harness of tests/tray/program), as root with the web engine's sandbox
// off as in the tests, and as a user has it otherwise: with no DevTools port, whose server
// threads would wake the program (the page is driven through the menu and the keyboard,
// and its steps read from the program's trace):
//   - PSS (from /proc/PID/smaps_rollup) summed over the program and every process below
//     it: idle with the window never opened, with the window open, after closing it, and
//     over 10 open and close cycles;
//   - wake-ups: voluntary context switches of every thread of those processes over 10 s,
//     idle (after the update watch's first look), with the window open, and after closing;
//   - first paint: from the window's opening (the trace's "window-opening") to the page's
//     "ready", the first time and when opened again;
//   - how long the renderer process lives on after the window closed;
//   - the longest time one event held the main thread in handle_event, by kind, over this
//     run and over the traces that the end-to-end tests left in build/tray-traces/; and,
//     of the events that Qt delivered on the main thread (painting and the web engine's
//     own tasks too), those that held it for 8 ms or more, by event type and receiver.
// Needs the build in build/ (kuvo-tray, kuvo, tray-x-tool), Xvfb, trayer, xdotool and
// `npm ci` in tests/tray/page. Takes about two minutes:
//   node bench/tray_program_bench.mjs
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.KUVO_BUILD || join(root, 'build');
process.env.KUVO_TRAY_BINARY ||= join(build, 'tray', 'kuvo-tray');
process.env.KUVO_BINARY ||= join(build, 'cli', 'kuvo');
process.env.KUVO_TRAY_X_TOOL ||= join(build, 'tests', 'tray', 'program', 'tray-x-tool');
process.env.KUVO_TRAY_SHOTS ||= join(build, 'tray-shots');

const { Desktop, Tray, User, alive, processDepths, renderers, sleep, waitFor } = await import('../tests/tray/program/desktop.mjs');

const MB = 1024;

function pss(pid) {
  let total = 0;
  for (const { pid: member } of processDepths(pid)) {
    try {
      const found = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${member}/smaps_rollup`, 'utf8'));
      if (found) total += Number(found[1]);
    } catch {
      // ended meanwhile
    }
  }
  return total / MB;
}

// Voluntary context switches of every thread of the program and its processes, by thread.
function switches(pid) {
  const counts = new Map();
  for (const { pid: member } of processDepths(pid)) {
    let threads = [];
    try {
      threads = readdirSync(`/proc/${member}/task`);
    } catch {
      continue;
    }
    for (const thread of threads) {
      try {
        const found = /^voluntary_ctxt_switches:\s+(\d+)/m.exec(readFileSync(`/proc/${member}/task/${thread}/status`, 'utf8'));
        const name = readFileSync(`/proc/${member}/task/${thread}/comm`, 'utf8').trim();
        if (found) counts.set(`${member}/${thread} ${name}`, Number(found[1]));
      } catch {
        // ended meanwhile
      }
    }
  }
  return counts;
}

// The wake-ups over the time, and the threads that woke ("pid/tid name: count"); a
// process that started meanwhile (a state read's podman) counts whole.
async function wakeUps(pid, seconds = 10) {
  const before = switches(pid);
  await sleep(seconds * 1000);
  const after = switches(pid);
  let total = 0;
  const woke = [];
  for (const [thread, count] of after) {
    const more = count - (before.get(thread) ?? 0);
    total += more;
    if (more > 0) woke.push(`${thread}: ${more}`);
  }
  if (woke.length > 0 && woke.length <= 8) console.log(`  woke: ${woke.join(', ')}`);
  return total;
}

// The longest event of each kind in trace lines ("event" lines: handle_event and the
// window's opening steps; "held" lines: any event Qt delivered): { kind: microseconds }.
function longestEvents(lines, word = 'event') {
  const longest = {};
  for (const line of lines) {
    if (line.word !== word) continue;
    const [kind, held] = line.details.split(' ');
    longest[kind] = Math.max(longest[kind] ?? 0, Number(held));
  }
  return longest;
}

function traceLines(file) {
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((text) => {
    const [, , word, ...rest] = text.split(' ');
    return { word, details: rest.join(' ') };
  });
}

const figures = [];
const note = (what, value, goal) => {
  figures.push([what, value, goal]);
  console.log(`${what.padEnd(58)} ${String(value).padStart(10)}   ${goal}`);
};

const desktop = await Desktop.start();
const user = new User();
const tray = await Tray.start(desktop, user, { devTools: false });
try {
  await tray.icon();
  // The update watch wakes at 5 s and at 30 s, then sleeps a day: measure after its look.
  await tray.waitTrace('the update watch\'s first look', (line) => line.word === 'event' && line.details.startsWith('UpdateLooked '), { timeout: 60_000 });
  await sleep(1000);
  note('idle, window never opened: PSS (MB)', pss(tray.pid).toFixed(1), 'goal: at most 90');
  note('idle, window never opened: wake-ups in 10 s', await wakeUps(tray.pid), 'goal: 0');

  const open = async () => {
    const since = tray.mark();
    await tray.openMenu(1);
    await desktop.keys('Down', 'Return');
    const ready = await tray.waitTrace('ready', (line) => line.word === 'ipc' && line.details === 'ready', { since });
    const opening = tray.trace().slice(since).find((line) => line.word === 'window-opening');
    return (ready.t - opening.t) / 1000;
  };
  const close = async () => {
    const shown = await waitFor('the window', async () => (await desktop.dashboardWindows())[0]);
    const living = renderers(tray.pid);
    const since = tray.mark();
    await desktop.closeWindow(shown.id);
    const closed = await tray.waitTrace('closed', (line) => line.word === 'window-closed', { since });
    await waitFor('the renderer to end', () => living.every((pid) => !alive(pid)), { timeout: 30_000, every: 10 });
    const now = Number(process.hrtime.bigint() / 1000n);
    // The trace's clock is CLOCK_MONOTONIC in microseconds, as hrtime is.
    return (now - closed.t) / 1000;
  };

  note('first paint, first opening (ms)', (await open()).toFixed(0), 'goal: within 200');
  await sleep(2000);
  note('window open: PSS (MB)', pss(tray.pid).toFixed(1), '');
  note('window open: wake-ups in 10 s', await wakeUps(tray.pid), '');
  note('renderer gone after closing (ms)', (await close()).toFixed(0), 'goal: within 3000');
  // The web engine's own threads finish a few tasks of the closed page first.
  await sleep(5000);
  const afterFirst = pss(tray.pid);
  note('window closed again: PSS (MB)', afterFirst.toFixed(1), '');
  note('window closed again: wake-ups in 10 s', await wakeUps(tray.pid), 'goal: 0');

  const paints = [];
  const gone = [];
  for (let cycle = 0; cycle < 10; cycle += 1) {
    paints.push(await open());
    gone.push(await close());
  }
  await sleep(1000);
  const afterCycles = pss(tray.pid);
  paints.sort((a, b) => a - b);
  note('first paint, opened again, median of 10 (ms)', paints[5].toFixed(0), 'goal: within 100');
  note('first paint, opened again, slowest of 10 (ms)', paints[9].toFixed(0), '');
  note('renderer gone after closing, slowest of 10 (ms)', Math.max(...gone).toFixed(0), 'goal: within 3000');
  note('PSS growth per open and close, over 10 cycles (MB)', ((afterCycles - afterFirst) / 10).toFixed(2), 'goal: at most 5');

  const held = longestEvents(tray.trace());
  for (const [kind, micros] of Object.entries(held).sort((a, b) => b[1] - a[1])) {
    note(`longest handle_event, this run: ${kind} (ms)`, (micros / 1000).toFixed(2), kind === 'MenuChosen' || kind === 'OpenWindow' ? 'opens the window' : 'goal: at most 16');
  }
  const heldByQt = Object.entries(longestEvents(tray.trace(), 'held')).sort((a, b) => b[1] - a[1]);
  if (heldByQt.length === 0) console.log('no event that Qt delivered held the main thread for 8 ms or more');
  for (const [kind, micros] of heldByQt.slice(0, 8)) {
    note(`longest event Qt delivered, this run: ${kind} (ms)`, (micros / 1000).toFixed(2), 'goal: at most 16');
  }
  const traces = join(build, 'tray-traces');
  if (existsSync(traces)) {
    const lines = readdirSync(traces).flatMap((file) => traceLines(join(traces, file)));
    for (const [kind, micros] of Object.entries(longestEvents(lines)).sort((a, b) => b[1] - a[1])) {
      note(`longest handle_event, end-to-end run: ${kind} (ms)`, (micros / 1000).toFixed(2), '');
    }
    for (const [kind, micros] of Object.entries(longestEvents(lines, 'held')).sort((a, b) => b[1] - a[1]).slice(0, 8)) {
      note(`longest event Qt delivered, end-to-end run: ${kind} (ms)`, (micros / 1000).toFixed(2), '');
    }
  } else {
    console.log(`(no ${traces}: run the end-to-end tests first for their figures)`);
  }
} finally {
  tray.stop();
  desktop.stop();
  user.remove();
}
