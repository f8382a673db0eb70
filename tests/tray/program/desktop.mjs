// The harness of the tray program's end-to-end tests: a real X server (Xvfb) with a real
// tray host (trayer, XEmbed), the built kuvo-tray started as a user starts it, Podman (or
// the project's Docker) on this machine, and the dashboard page driven over the Chrome
// DevTools protocol.
//
// Every process started here runs in a process group of its own and is ended when the
// test file ends, passed or failed. Nothing here talks to any host but 127.0.0.1.
import { execFile, spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';

const requireFromPage = createRequire(new URL('../page/package.json', import.meta.url));

export const paths = {
  tray: process.env.KUVO_TRAY_BINARY,
  kuvo: process.env.KUVO_BINARY,
  xTool: process.env.KUVO_TRAY_X_TOOL,
  shots: process.env.KUVO_TRAY_SHOTS,
};
// Where the programs' traces are kept after a run, for bench/tray_program_bench.mjs.
const keptTraces = process.env.KUVO_TRAY_TRACES;

// The test image of scripts/setup-podman.sh (tests/support/podman_env.hpp): busybox httpd
// on port 8080 serving "/" and "/health".
export const TEST_IMAGE = '127.0.0.1:5000/kuvo-test:1';
export const LOCAL_TEST_IMAGE = 'localhost/kuvo-test:1';
export const TITLE = 'Veltmar AI Kuvo 0.2.0-alpha.15';
// The status CTest counts as skipped (SKIP_RETURN_CODE).
const SKIPPED = 77;

// The container engine of this run, as tests/support/e2e_engine.hpp has it: Podman, or the
// project's Docker of scripts/setup-docker.sh when KUVO_E2E_ENGINE=docker. On Docker the
// programs started here get a PATH without podman (a folder of links to every other
// program) and DOCKER_HOST, so that they choose Docker as on a computer with Docker alone.
export const ENGINE = process.env.KUVO_E2E_ENGINE === 'docker'
  ? { program: 'docker', name: 'Docker', docker: true }
  : { program: 'podman', name: 'Podman', docker: false };
const DOCKER_HOST = 'unix:///run/kuvo-docker/docker.sock';
const DOCKER_PATH = '/var/lib/kuvo-test/docker/path';
// What a program of the user's gets besides its own variables to reach this run's engine.
const engineEnvironment = () => (ENGINE.docker ? { DOCKER_HOST } : {});

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function onPath(program) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', program], { stdio: 'ignore' }).status === 0;
}

// Ends the file as skipped unless real Podman is set up (KUVO_E2E=1), and on Docker the
// project's Docker (KUVO_E2E_DOCKER=1), and the desktop tools are there; a missing built
// program is a failure, not a skip. On Docker, readies this process for it.
export function requireDesktopAndPodman() {
  const reasons = [];
  if (process.env.KUVO_E2E !== '1') reasons.push('needs real Podman: run scripts/setup-podman.sh, then set KUVO_E2E=1');
  if (ENGINE.docker) {
    if (process.env.KUVO_E2E_DOCKER !== '1') {
      reasons.push('needs the project\'s Docker: run scripts/setup-docker.sh, then set KUVO_E2E_DOCKER=1');
    } else {
      process.env.PATH = DOCKER_PATH;
      process.env.DOCKER_HOST = DOCKER_HOST;
    }
  }
  for (const tool of ['Xvfb', 'trayer', 'xdotool', 'xwininfo', 'import', ENGINE.program]) {
    if (!onPath(tool)) reasons.push(`${tool} is missing (scripts/install-deps.sh installs it)`);
  }
  if (reasons.length > 0) {
    console.log(`# SKIP ${reasons.join('; ')}`);
    process.exit(SKIPPED);
  }
  for (const [name, path] of Object.entries(paths)) {
    if (!path || (name !== 'shots' && !existsSync(path))) throw new Error(`the built ${name} is missing: ${path}`);
  }
  mkdirSync(paths.shots, { recursive: true });
}

// ---------------------------------------------------------------------------------------
// Processes.

const groups = new Set();
// Every program started, with the programs it restarted as (found in its trace).
const trays = new Set();

// Ends a process group at once, quietly when it is gone already.
export function endGroup(pid) {
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {
    // gone
  }
  groups.delete(pid);
}

process.on('exit', () => {
  for (const tray of trays) tray.stop();
  for (const pid of [...groups]) endGroup(pid);
});

// Starts a program as the leader of a process group of its own, remembered for the end.
export function start(program, args, options = {}) {
  const child = spawn(program, args, { ...options, detached: true });
  groups.add(child.pid);
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export function run(program, args, options = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { maxBuffer: 64 * 1024 * 1024, timeout: 120_000, ...options }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

// Waits until `check` gives a true value and returns it; fails with what was awaited.
export async function waitFor(what, check, { timeout = 30_000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let problem = null;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      problem = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`waited ${timeout} ms for ${what}${problem ? `; last problem: ${problem.message}` : ''}`);
    }
    await sleep(every);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The process and every process below it, by /proc, each with its depth (0: the
// process itself).
export function processDepths(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [];
  const walk = (pid, depth) => {
    tree.push({ pid, depth });
    for (const child of children.get(pid) || []) walk(child, depth + 1);
  };
  walk(root, 0);
  return tree;
}

export function processTree(root) {
  return processDepths(root).map(({ pid }) => pid);
}

export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '';
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The web engine's renderer processes below the program: its two zygote processes are
// its children, and a page's renderer is forked from one of them (keeping the zygote's
// command line).
export function renderers(pid) {
  return processDepths(pid).filter(({ depth }) => depth >= 2).map((entry) => entry.pid);
}

// ---------------------------------------------------------------------------------------
// The container engine.

// A command of this run's engine that must work; its output.
export async function runtime(...args) {
  const result = await run(ENGINE.program, args);
  if (result.code !== 0) throw new Error(`${ENGINE.program} ${args.join(' ')}: ${result.stderr.trim()}`);
  return result.stdout.trim();
}

// The same of Podman, for the tests of Podman alone.
export async function podman(...args) {
  const result = await run('podman', args);
  if (result.code !== 0) throw new Error(`podman ${args.join(' ')}: ${result.stderr.trim()}`);
  return result.stdout.trim();
}

export async function containerState(name) {
  const result = await run(ENGINE.program, ['inspect', '--format', '{{.State.Status}}', name]);
  return result.code === 0 ? result.stdout.trim() : 'missing';
}

// Removes the containers, and the network of its own that the Kuvo made for the app whose
// container each is ("vorlet-<id>_home"; there is none for another container).
export async function removeContainers(...names) {
  const force = ENGINE.docker ? ['rm', '-f'] : ['rm', '-f', '-t', '0'];
  for (const name of names) await run(ENGINE.program, [...force, name]);
  for (const name of names) await run(ENGINE.program, ['network', 'rm', `${name}_home`]);
}

// A GET on 127.0.0.1; the body, or null when nothing answers.
export async function fetchText(address) {
  try {
    const reply = await fetch(address, { signal: AbortSignal.timeout(5000) });
    return reply.ok ? await reply.text() : null;
  } catch {
    return null;
  }
}

// A recipe of the test's own: one container of the test image on a port of its own.
export function testRecipe(id, name, port, { image = TEST_IMAGE, ready = '/health' } = {}) {
  return `services:
  ${id}:
    image: ${image}
    ports:
      - "127.0.0.1:\${VORLET_PORT}:8080"
x-kuvo:
  format: 1
  id: ${id}
  name: ${name}
  category: Test
  summary: "Made by the tray program's end-to-end tests."
  port: ${port}
  ready: ${ready}
`;
}

// An app id nobody else uses: the tests of other checkouts may run beside these.
export function uniqueId(word) {
  return `t${word}${process.pid % 100000}${Math.floor(Math.random() * 1000)}`;
}

// ---------------------------------------------------------------------------------------
// The X desktop.

// One window of `xwininfo -root -tree`, with its place on the screen and its children.
function parseTree(text) {
  const root = { id: 'root', name: null, className: null, children: [], depth: -1 };
  const stack = [root];
  const line = /^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)/;
  for (const row of text.split('\n')) {
    const found = line.exec(row);
    if (!found) continue;
    const window = {
      id: found[2], name: found[3] ?? null, instance: found[4] ?? null, className: found[5] ?? null,
      width: Number(found[6]), height: Number(found[7]), x: Number(found[8]), y: Number(found[9]),
      depth: found[1].length, children: [],
    };
    while (stack.length > 1 && stack.at(-1).depth >= window.depth) stack.pop();
    window.parent = stack.at(-1);
    window.parent.children.push(window);
    stack.push(window);
  }
  return root;
}

function* allWindows(window) {
  for (const child of window.children) {
    yield child;
    yield* allWindows(child);
  }
}

export class Desktop {
  static async start({ trayHost = true } = {}) {
    const desktop = new Desktop();
    // Xvfb picks a display number that is free and tells it on file descriptor 3.
    const server = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    desktop.server = server;
    let said = '';
    server.stdio[3].on('data', (chunk) => { said += chunk; });
    const number = await waitFor('Xvfb to name its display', () => /^\d+\n/.test(said) && said.trim(), { timeout: 20_000 });
    desktop.display = `:${number}`;
    if (trayHost) await desktop.startTrayHost();
    return desktop;
  }

  env() {
    return { ...process.env, DISPLAY: this.display };
  }

  x(program, args) {
    return run(program, args, { env: this.env() });
  }

  // Starts trayer and waits until it holds the tray selection. A host that has not got
  // there within 10 s is replaced, twice at most; its output goes with the failure.
  async startTrayHost() {
    let said = '';
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      this.host = start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
        '--transparent', 'false', '--tint', '0xdddddd', '--SetDockType', 'true'],
      { stdio: ['ignore', 'pipe', 'pipe'], env: this.env() });
      this.host.stdout.on('data', (chunk) => { said += chunk; });
      this.host.stderr.on('data', (chunk) => { said += chunk; });
      try {
        await waitFor('the tray host to own the tray selection',
          async () => (await this.x(paths.xTool, ['tray-owner'])).code === 0, { timeout: 10_000 });
        return;
      } catch (error) {
        endGroup(this.host.pid);
        if (attempt === 3) throw new Error(`${error.message} on ${this.display}; trayer said: ${said.slice(-2000)}`);
      }
    }
  }

  async windows() {
    const { stdout } = await this.x('xwininfo', ['-root', '-tree']);
    return parseTree(stdout);
  }

  // The program's icon window inside the tray host's panel, or null.
  async embeddedIcon() {
    const root = await this.windows();
    for (const panel of allWindows(root)) {
      if (panel.className !== 'trayer' || panel.name !== 'panel') continue;
      for (const window of allWindows(panel)) {
        if (window.instance === 'kuvo-tray' && window.width > 1 && window.height > 1) return window;
      }
    }
    return null;
  }

  // Top-level windows of the program that are on screen: [{ id, name, width, height, x, y }].
  async shownWindows() {
    const root = await this.windows();
    const shown = [];
    for (const window of root.children) {
      if (window.instance !== 'kuvo-tray') continue;
      const { stdout } = await this.x('xwininfo', ['-id', window.id]);
      if (stdout.includes('Map State: IsViewable')) shown.push(window);
    }
    return shown;
  }

  async dashboardWindows() {
    return (await this.shownWindows()).filter((window) => window.name === TITLE);
  }

  async click(x, y, button = 1) {
    await this.x('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
  }

  async keys(...keys) {
    await this.x('xdotool', ['key', '--delay', '60', ...keys]);
  }

  // Asks the window to close as a window manager does for its close button.
  async closeWindow(id) {
    const result = await this.x(paths.xTool, ['close', id]);
    if (result.code !== 0) throw new Error(`closing ${id}: ${result.stderr}`);
  }

  async screenshot(name) {
    const file = join(paths.shots, `${name}.png`);
    const result = await this.x('import', ['-window', 'root', file]);
    if (result.code !== 0) throw new Error(`screenshot: ${result.stderr}`);
    return file;
  }

  stop() {
    if (this.host) endGroup(this.host.pid);
    if (this.server) endGroup(this.server.pid);
  }
}

// ---------------------------------------------------------------------------------------
// A user of the program: a home folder, a data folder, and an opener that records the
// addresses instead of starting a browser (which would go to the web).

export class User {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'kuvo-tray-e2e-'));
    this.home = join(this.root, 'home');
    this.data = join(this.root, 'data');
    this.bin = join(this.root, 'bin');
    this.runtime = join(this.root, 'run');
    this.openedFile = join(this.root, 'opened.txt');
    for (const folder of [this.home, this.data, this.bin, this.runtime]) mkdirSync(folder, { recursive: true });
    chmodSync(this.runtime, 0o700);
    writeFileSync(join(this.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.openedFile}'\n`, { mode: 0o755 });
  }

  writeRecipe(id, text) {
    mkdirSync(join(this.data, 'recipes'), { recursive: true });
    writeFileSync(join(this.data, 'recipes', `${id}.yaml`), text);
  }

  // Puts this run's engine program on the user's PATH, as a stand-in that writes down each
  // command line and runs the real one, so that a test sees which calls the program made.
  recordRuntime() {
    const real = spawnSync('sh', ['-c', `command -v ${ENGINE.program}`], { encoding: 'utf8' }).stdout.trim();
    this.runtimeCallsFile = join(this.root, 'runtime-calls.txt');
    writeFileSync(join(this.bin, ENGINE.program),
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.runtimeCallsFile}'\nexec '${real}' "$@"\n`, { mode: 0o755 });
  }

  runtimeCalls() {
    return existsSync(this.runtimeCallsFile) ? readFileSync(this.runtimeCallsFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  // Runs the built kuvo as this user.
  kuvo(...args) {
    return run(paths.kuvo, args, {
      env: { PATH: process.env.PATH, HOME: this.home, KUVO_HOME: this.data, ...engineEnvironment() },
    });
  }

  opened() {
    return existsSync(this.openedFile) ? readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  // A folder of programs as an install has them: kuvo and kuvo-tray side by side.
  installPrograms() {
    const folder = join(this.root, 'programs');
    mkdirSync(folder, { recursive: true });
    copyFileSync(paths.kuvo, join(folder, 'kuvo'));
    copyFileSync(paths.tray, join(folder, 'kuvo-tray'));
    chmodSync(join(folder, 'kuvo'), 0o755);
    chmodSync(join(folder, 'kuvo-tray'), 0o755);
    return folder;
  }

  remove() {
    if (keptTraces) {
      mkdirSync(keptTraces, { recursive: true });
      for (const file of readdirSync(this.root).filter((name) => name.startsWith('trace-'))) {
        copyFileSync(join(this.root, file), join(keptTraces, `${process.pid}-${file}`));
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

// The desktop and the user that the tests of one file share: made before the first test,
// then `setup` runs with them; after the last test `teardown` runs, the desktop is ended,
// the named containers are removed and the user's folders deleted. One hook each, so that
// the file's own steps come in this order.
export function sharedDesktop({ containers = [], setup = async () => {}, teardown = async () => {} } = {}) {
  const shared = {};
  before(async () => {
    shared.desktop = await Desktop.start();
    shared.user = new User();
    await setup(shared);
  });
  after(async () => {
    await teardown(shared);
    shared.desktop?.stop();
    await removeContainers(...containers);
    shared.user?.remove();
  });
  return shared;
}

// ---------------------------------------------------------------------------------------
// Updates.

// What the program shows of a sentence as its note: its first line, at most 90
// characters, " ..." after.
export const shortened = (sentence) => (sentence.length > 90 ? `${sentence.slice(0, 90)} ...` : sentence);

// The update platform of this computer, as the latest-version list names it.
export const updatePlatform = `linux-${process.arch === 'arm64' ? 'arm64' : 'x86_64'}`;

// A web server on 127.0.0.1 that serves the latest-version list and the archive of what
// `offered()` gives now: { version, archive, trickle } or null (then nothing is there).
// With `trickle` ({ bytes, every }) the archive goes out a few bytes at a time, so that a
// download is still under way seconds later. Its list address is `server.listAddress()`.
export async function startUpdateServer(offered) {
  const server = http.createServer((request, response) => {
    const offer = offered();
    if (offer && request.url === '/kuvo/latest.txt') {
      const digest = createHash('sha256').update(offer.archive).digest('hex');
      return response.end(`format 1\n${updatePlatform} ${offer.version} ${offer.archive.length} ${digest} kuvo-${offer.version}.tar.gz\n`);
    }
    if (!offer || request.url !== `/downloads/kuvo-${offer.version}.tar.gz`) {
      response.statusCode = 404;
      return response.end();
    }
    if (!offer.trickle) return response.end(offer.archive);
    const { bytes, every } = offer.trickle;
    const { archive } = offer;
    let at = 0;
    const timer = setInterval(() => {
      response.write(archive.subarray(at, at + bytes));
      at += bytes;
      if (at >= archive.length) {
        clearInterval(timer);
        response.end();
      }
    }, every);
    response.on('close', () => clearInterval(timer));
    return undefined;
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.listAddress = () => `http://127.0.0.1:${server.address().port}/kuvo/latest.txt`;
  return server;
}

// The shared desktop and user of sharedDesktop, and an update server on `shared.server`
// (startUpdateServer with `offered`), which `setup` gets once they are there.
export function sharedUpdateDesktop(offered, setup = async () => {}) {
  return sharedDesktop({
    setup: async (shared) => {
      shared.server = await startUpdateServer(offered);
      await setup(shared);
    },
    teardown: async (shared) => {
      shared.server?.closeAllConnections();
      shared.server?.close();
    },
  });
}

// An archive as the maker publishes it, made with tar below `root`: one folder
// "kuvo-<version>" that `fill` lays out. Its bytes.
export async function makeUpdateArchive(root, version, fill) {
  const staging = join(root, `staging-${version}`);
  rmSync(staging, { recursive: true, force: true });
  const folder = join(staging, `kuvo-${version}`);
  mkdirSync(folder, { recursive: true });
  fill(folder);
  const file = join(root, `kuvo-${version}.tar.gz`);
  const packed = await run('tar', ['-czf', file, '-C', staging, `kuvo-${version}`]);
  if (packed.code !== 0) throw new Error(`tar: ${packed.stderr}`);
  return readFileSync(file);
}

// ---------------------------------------------------------------------------------------
// The program.

export class Tray {
  // Starts the program on the desktop for the user. The web engine's sandbox is switched
  // off by its documented variable, since the tests run as root. With `devTools` false the
  // web engine opens no DevTools port, as for a user (its server's threads wake the
  // program), and page() cannot reach the page.
  static async start(desktop, user, { args = [], program = paths.tray, env = {}, sandboxOff = true, devTools = true } = {}) {
    const tray = new Tray();
    tray.desktop = desktop;
    tray.user = user;
    tray.traceFile = join(user.root, `trace-${Date.now()}.log`);
    tray.cdpPort = devTools ? await freePort() : null;
    const environment = {
      PATH: `${user.bin}:${process.env.PATH}`,
      HOME: user.home,
      KUVO_HOME: user.data,
      DISPLAY: desktop.display,
      XDG_RUNTIME_DIR: user.runtime,
      LANG: 'C.UTF-8',
      ...engineEnvironment(),
      KUVO_TRAY_TRACE: tray.traceFile,
      // The update watch looks for a newer version after 30 s: never on the web.
      KUVO_UPDATE_ADDRESS: 'http://127.0.0.1:9/kuvo/latest.txt',
      ...(devTools ? { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${tray.cdpPort}` } : {}),
      ...(sandboxOff ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      ...env,
    };
    tray.out = '';
    tray.err = '';
    tray.process = start(program, args, { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
    tray.pid = tray.process.pid;
    trays.add(tray);
    tray.process.stdout.on('data', (chunk) => { tray.out += chunk; });
    tray.process.stderr.on('data', (chunk) => { tray.err += chunk; });
    return tray;
  }

  // Every trace line so far: { t (microseconds), pid, word, details }.
  trace() {
    if (!existsSync(this.traceFile)) return [];
    return readFileSync(this.traceFile, 'utf8').split('\n').filter(Boolean).map((line) => {
      const [t, pid, word] = line.split(' ', 3);
      const head = `${t} ${pid} ${word}`;
      return { t: Number(t), pid: Number(pid), word, details: line.length > head.length ? line.slice(head.length + 1) : '' };
    });
  }

  mark() {
    return this.trace().length;
  }

  // The first trace line from `since` on that passes the check.
  async waitTrace(what, check, { since = 0, timeout = 30_000 } = {}) {
    return waitFor(what, () => this.trace().slice(since).find(check), { timeout });
  }

  // The last menu the program traced (on setting it or on opening it):
  // [{ depth, kind, enabled, id, text }].
  menuFrom(lines) {
    const begin = lines.findLastIndex((line) => line.word === 'menu-begin');
    const end = lines.findLastIndex((line) => line.word === 'menu-end');
    if (begin < 0 || end < begin) return null;
    return lines.slice(begin + 1, end).map(({ details }) => {
      const [depth, kind, enabled, id, text] = details.split('\t');
      return { depth: Number(depth), kind, enabled: enabled === '1', id, text };
    });
  }

  async icon() {
    return waitFor('the tray icon in the tray host', () => this.desktop.embeddedIcon(), { timeout: 30_000 });
  }

  // A menu of the program on screen (a popup: neither the icon nor the dashboard).
  async menuShown() {
    return (await this.desktop.shownWindows()).some((window) => window.name !== TITLE && window.height > 100);
  }

  // Clicks the tray icon and waits until the menu is on screen; gives its items as the
  // program's menu holds them while it opens. A click that comes while a menu that was
  // just closed still holds the pointer is lost, so the click is repeated until the menu
  // starts to open.
  async openMenu(button = 1) {
    const icon = await this.icon();
    await waitFor('no menu on screen', async () => !(await this.menuShown()));
    const since = this.mark();
    await waitFor('the menu to open', async () => {
      await this.desktop.click(icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), button);
      try {
        await this.waitTrace('the menu to open', (line) => line.word === 'menu-end', { since, timeout: 3000 });
        return true;
      } catch {
        return false;
      }
    });
    await waitFor('the menu on screen', () => this.menuShown());
    return this.menuFrom(this.trace().slice(since));
  }

  // The note as the menu shows it now: the text of the top menu's second item without
  // an id (the first is the title), as set or as last changed.
  note() {
    const lines = this.trace();
    const set = lines.findLastIndex((line) => line.word === 'menu-set');
    if (set < 0) return null;
    const menu = this.menuFrom(lines.slice(0, lines.findIndex((line, index) => index > set && line.word === 'menu-end') + 1));
    const handle = menu.findIndex((item, index) => index > 0 && item.depth === 0 && item.kind === 'item' && item.id === '');
    let text = menu[handle].text;
    for (const line of lines.slice(set)) {
      const [changed, , changedText] = line.details.split('\t');
      if (line.word === 'menu-change' && Number(changed) === handle) text = changedText;
    }
    return text;
  }

  // Waits until the note, changed from `since` on, is the sentence as the menu shows it;
  // fails at once should the program end meanwhile.
  async noteBecomes(sentence, { since = 0, timeout = 60_000 } = {}) {
    const deadline = Date.now() + timeout;
    const told = () => this.trace().slice(since).some((line) => line.word === 'menu-change'
      && line.details.split('\t')[2] === shortened(sentence));
    while (!told()) {
      if (this.process.exitCode !== null || this.process.signalCode !== null) {
        throw new Error(`the program ended while its note was to become "${sentence}"; it is: ${this.note()}`);
      }
      if (Date.now() > deadline) throw new Error(`waited ${timeout} ms for the note "${sentence}"; it is: ${this.note()}`);
      await sleep(100);
    }
  }

  async exited(timeout = 30_000) {
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`the program did not end within ${timeout} ms`)), timeout);
    });
    try {
      return await Promise.race([this.process.ended, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  // The page in the dashboard window, over the DevTools protocol; the window must be open
  // and its page must have said "ready" (from `since` on in the trace).
  async page({ since = 0 } = {}) {
    if (this.cdpPort === null) throw new Error('the program was started without a DevTools port');
    await this.waitTrace('the page to say "ready"', (line) => line.word === 'ipc' && line.details === 'ready', { since });
    const { chromium } = requireFromPage('playwright-core');
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.cdpPort}`, { noDefaults: true });
    const page = await waitFor('the page over the DevTools protocol', () =>
      browser.contexts().flatMap((context) => context.pages()).find((candidate) => candidate.url().startsWith('data:')));
    return { browser, page };
  }

  // Every process of the program, itself first, and of its restarted successors.
  pids() {
    const started = new Set([this.pid]);
    for (const line of this.trace()) if (line.word === 'start') started.add(line.pid);
    return [...started];
  }

  stop() {
    for (const pid of this.pids()) endGroup(pid);
  }
}
