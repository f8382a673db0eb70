// Drives the dashboard page in Debian's Chromium. The page gets a stub window.ipc
// that records every posted message; the entry points are called the way the
// program calls them, as script text with the JSON in the parentheses.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before } from 'node:test';

const here = dirname(fileURLToPath(import.meta.url));
export const pageFile = resolve(here, '../../../tray/page/dashboard.html');
export const pageUrl = pathToFileURL(pageFile).href;

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run "npm ci" in tests/tray/page (scripts/install-deps.sh does it)');
}

// Chromium stays off the network: no updates, no sync, no background requests.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--disable-gpu',
];

export function launch() {
  return chromium.launch({
    executablePath: process.env.KUVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// The JSON a test hands to the page: the fixture files mirror, key for key and in
// the same order, what the tray program writes. clone() gives a copy to change.
export function fixture(name) {
  return JSON.parse(readFileSync(join(here, 'fixtures', name + '.json'), 'utf8'));
}

export const SIZES = {
  large: { width: 1120, height: 760 },
  small: { width: 560, height: 480 },
};

export class Dashboard {
  constructor(page, problems) {
    this.page = page;
    this.problems = problems;
    this.seen = 0;
  }

  // Opens the page in a fresh context. clock: install the fake clock first.
  static async open(browser, { size = 'large', scheme = 'light', clock = false } = {}) {
    const context = await browser.newContext({ viewport: SIZES[size], colorScheme: scheme });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error' || message.type() === 'warning') {
        problems.push(`console ${message.type()}: ${message.text()}`);
      }
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('request', (request) => {
      if (request.url() !== pageUrl) problems.push(`request: ${request.url()}`);
    });
    page.on('popup', (popup) => problems.push(`popup: ${popup.url()}`));
    page.on('framenavigated', (frame) => {
      if (frame.url() !== pageUrl) problems.push(`navigated: ${frame.url()}`);
    });
    await page.addInitScript(() => {
      // Kept in a closure, so that nothing on the page can rewrite what was sent.
      const sent = [];
      const violations = [];
      window.ipc = Object.freeze({ postMessage: (message) => { sent.push(message); } });
      Object.defineProperty(window, '__kuvoSent', { value: () => sent.slice() });
      Object.defineProperty(window, '__kuvoViolations', { value: () => violations.slice() });
      document.addEventListener('securitypolicyviolation', (event) => {
        violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    if (clock) await page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
    await page.goto(pageUrl);
    return new Dashboard(page, problems);
  }

  // Every message posted so far.
  async sent() {
    return this.page.evaluate(() => window.__kuvoSent());
  }

  // The messages posted since the last call of fresh().
  async fresh() {
    const all = await this.sent();
    const recent = all.slice(this.seen);
    this.seen = all.length;
    return recent;
  }

  // Calls an entry point with a value, or with JSON text exactly as given.
  async call(entry, value) {
    const json = typeof value === 'string' ? value : JSON.stringify(value);
    await this.page.evaluate(`${entry}(${json})`);
  }

  render(state) { return this.call('render', state); }
  shelves(report) { return this.call('shelves', report); }
  outcome(result) { return this.call('outcome', result); }
  made(result) { return this.call('made', result); }

  // The cards' ids in the order shown.
  async cardIds() {
    return this.page.locator('#cards .card').evaluateAll((cards) => cards.map((card) => card.dataset.id));
  }

  // The card of an app or offer id (plain ids only).
  card(id) {
    return this.page.locator(`#cards .card[data-id="${id}"]`);
  }

  // Console errors and warnings, Content-Security-Policy violations, requests,
  // navigations and pop-ups: none of them may happen.
  async troubles() {
    const violations = await this.page.evaluate(() => window.__kuvoViolations());
    return [...this.problems, ...violations.map((violation) => `policy violation: ${violation}`)];
  }

  close() {
    return this.page.context().close();
  }
}

export function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

// One browser for the calling test file; returns the function that opens a page in it.
export function browserPerFile() {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  return (options) => Dashboard.open(browser, options);
}

// A page with the apps of state-apps.json in the store view; its messages so far taken.
export async function openStore(open, state = fixture('state-apps')) {
  const dash = await open();
  await dash.render(state);
  await dash.page.locator('#show-store').click();
  await dash.fresh();
  return dash;
}

// The end of every test: nothing went wrong on the page, then it closes.
export async function calm(dash) {
  assert.deepEqual(await dash.troubles(), []);
  await dash.close();
}
