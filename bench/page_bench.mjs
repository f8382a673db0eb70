// How long the dashboard page takes to draw, measured in Debian's Chromium:
//   1. render() of a state with 40 apps, in the store view;
//   2. then shelves() with 50 offers (90 cards in all);
//   3. then render() again after one app changed.
// Each time is the page's own work up to a finished layout (script, style, layout),
// taken inside the page; the median of several fresh pages is printed.
// Run by hand after `npm ci` in tests/tray/page:  node bench/page_bench.mjs [runs]
import { launch, pageUrl } from '../tests/tray/page/helpers.mjs';

const runs = Number(process.argv[2]) || 15;

function app(i) {
  const installed = i % 2 === 0;
  const ready = i % 4 === 0;
  return {
    id: `app-${i}`, name: `App number ${i}`, category: ['Code', 'AI', 'Writing', 'Office'][i % 4],
    summary: 'A summary of about the length that the recipes of the shelves give their apps.',
    status: ready ? 'running' : installed ? 'stopped' : 'not installed', tone: ready ? 'ready' : 'off',
    address: `http://127.0.0.1:${8000 + i}/`, open: ready ? 'Open' : installed ? 'Start and open' : 'Install and open',
    installed, reviewed: i < 4, own: i % 3 === 0, from: i % 3 === 1 ? 'shelf.example.org' : '', uses: i % 5 === 0 ? 'Ollama' : '',
    helpers: i % 3, canOpen: true, canStop: ready, canRemove: installed && !ready, canForget: !installed && i >= 4,
    passwords: installed && i >= 4, lesson: i % 2 ? '' : `https://kuvo.veltmar.ai/course/app-${i}`,
    canModel: false, canBackup: installed,
  };
}

function offer(i) {
  return {
    file: `offer-${i}.yaml`, address: `https://shelf.example.org/apps/offer-${i}.yaml`, own: false,
    from: 'shelf.example.org', trust: 'The Kuvo team did not review it. Install it only if you trust who gave you the address: it runs a program on this computer.',
    id: `offer-${i}`, name: `Offer number ${i}`, category: 'Tools', summary: 'An app that a shelf offers.',
    helpers: i % 2, shows: `Offer number ${i} (Tools)\n  An app that a shelf offers.\n  Image:    127.0.0.1:5000/offer:${i}`,
    state: 'new', problem: null,
  };
}

const state = {
  version: '0.2.0-alpha.15', note: '', runtime: 'Podman', runtimeOk: true, terminal: true, setup: false,
  desktop: 'page', apps: Array.from({ length: 40 }, (_, i) => app(i)), shelves: 2, update: null,
};
const report = {
  problem: null,
  shelves: [0, 1].map((s) => ({
    address: `https://shelf${s}.example.org/shelf.yaml`, name: `Shelf ${s}`, problem: null,
    recipes: Array.from({ length: 25 }, (_, i) => offer(s * 25 + i)),
  })),
};
const changed = structuredClone(state);
Object.assign(changed.apps[7], { status: 'starting ...', tone: 'busy', canOpen: false, canStop: false, canBackup: false });

// The call as the program makes it: script text with the JSON inside, timed in the page.
const timed = (call, value) => `(() => {
  const start = performance.now();
  ${call}(${JSON.stringify(value)});
  void document.body.offsetHeight;
  return performance.now() - start;
})()`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1120, height: 760 } });
await page.addInitScript(() => { window.ipc = { postMessage() {} }; });
const times = { render: [], shelves: [], redraw: [] };
for (let run = 0; run < runs; run += 1) {
  await page.goto(pageUrl);
  await page.click('#show-store');
  times.render.push(await page.evaluate(timed('render', state)));
  times.shelves.push(await page.evaluate(timed('shelves', report)));
  times.redraw.push(await page.evaluate(timed('render', changed)));
  if (run === 0) {
    const cards = await page.locator('#cards .card').count();
    if (cards !== 90) throw new Error(`expected 90 cards, found ${cards}`);
  }
}
await browser.close();

console.log(`dashboard page, ${runs} fresh pages, median (min-max) in ms:`);
for (const [name, values] of Object.entries(times)) {
  const label = { render: 'render, 40 apps', shelves: 'shelves, 50 offers', redraw: 'redraw, one app changed' }[name];
  console.log(`  ${label.padEnd(26)} ${median(values).toFixed(2).padStart(6)}  (${Math.min(...values).toFixed(2)}-${Math.max(...values).toFixed(2)})`);
}
