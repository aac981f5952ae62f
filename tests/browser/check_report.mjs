// Checks an HTML report against the CSV of the same sweep in headless
// Chromium: one heatmap per threshold pair with one cell per (tmeo, tmec)
// holding the net profit of the CSV, the best-runs table in net-profit order
// before and after a click on its header, the overfitting verdict on the
// first screen in agreement with the Overfitting section, the notable
// contexts' table closed until a click on its summary, the legend, no
// request to any network address, and a full-page screenshot that is not
// blank.
//
// Usage: node check_report.mjs REPORT.html RUNS.csv SCREENSHOT.png
// Chromium is $CHROMIUM, else `chromium` on PATH. Exits 1 on any failure.

import { accessSync, constants, readFileSync, statSync } from 'node:fs';
import { delimiter, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const CSV_HEADER =
  't_small,t_large,sl,tp,tcto,tmeo,tctc,tmec,balance,min_equity,max_equity,max_drawdown,' +
  'trades,gross_profit,gross_loss,net_profit,profit_factor,expected_payoff,reported,stopped_out';
const TOP_RUN_COUNT = 20;
const VIEWPORT = { width: 1400, height: 1000 };
const MIN_SCREENSHOT_BYTES = 20000;

const failures = [];
function fail(message) {
  failures.push(message);
}

function finish() {
  if (failures.length === 0) {
    console.log('report check passed');
    process.exit(0);
  }
  for (const message of failures.slice(0, 40)) console.error('FAIL: ' + message);
  if (failures.length > 40) console.error(`... and ${failures.length - 40} more failures`);
  process.exit(1);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const candidate = join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      continue;
    }
  }
  return null;
}

// The number a data attribute or CSV field writes: inf, -inf and nan as
// the report and the CSV spell them.
function numberOf(text) {
  if (text === 'inf') return Infinity;
  if (text === '-inf') return -Infinity;
  if (text === 'nan') return NaN;
  return Number(text);
}

// printf's "%.4f" of a double: toFixed rounds the exact binary value as C
// does, except at an exact tie, which only odd multiples of 1/32 reach and
// which C rounds to even.
function fixed4(text) {
  const x = numberOf(text);
  const times32 = x * 32;
  if (Number.isInteger(times32) && Math.abs(times32) % 2 === 1) {
    const scaled = Math.abs(x) * 1e4;
    const low = Math.floor(scaled);
    const even = low % 2 === 0 ? low : low + 1;
    return (x < 0 ? '-' : '') + (even / 1e4).toFixed(4);
  }
  return x.toFixed(4);
}

// Net-profit order, highest first; NaN below every number.
function higher(a, b) {
  return a > b || (!Number.isNaN(a) && Number.isNaN(b));
}

function truthy(text) {
  return text === '1' || text === 'true' || text === 'yes';
}

function readRuns(path) {
  const lines = readFileSync(path, 'utf8').split(/\r?\n/).filter((line) => line !== '');
  if (lines.length === 0 || lines[0] !== CSV_HEADER) {
    fail(`${path}: the first line is not the CSV header ${CSV_HEADER}`);
    finish();
  }
  const names = CSV_HEADER.split(',');
  return lines.slice(1).map((line, index) => {
    const fields = line.split(',');
    if (fields.length !== names.length) {
      fail(`${path}: line ${index + 2} has ${fields.length} fields, not ${names.length}`);
      finish();
    }
    const run = { index };
    names.forEach((name, i) => (run[name] = fields[i]));
    return run;
  });
}

// The cells a heatmap must show: per pair, per (tmeo, tmec), the run of
// highest net profit, the first in sweep order among equals.
function expectedHeatmaps(runs) {
  const pairs = new Map();
  for (const run of runs) {
    const pair = fixed4(run.t_small) + '/' + fixed4(run.t_large);
    if (!pairs.has(pair)) pairs.set(pair, new Map());
    const cells = pairs.get(pair);
    const key = fixed4(run.tmeo) + ' ' + fixed4(run.tmec);
    const shown = cells.get(key);
    if (shown === undefined || higher(numberOf(run.net_profit), numberOf(shown.net_profit))) cells.set(key, run);
  }
  return pairs;
}

// Raw-text checks: nothing in the file names a network address.
function checkRawFile(html) {
  const scheme = html.match(/https?:/i);
  if (scheme) fail(`the file holds "${scheme[0]}" near: ${html.slice(Math.max(0, scheme.index - 60), scheme.index + 60)}`);
  const reference = /\s(src|href)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/gi;
  for (const match of html.matchAll(reference)) {
    const value = match[3] ?? match[4] ?? match[5];
    if (!value.startsWith('#')) fail(`${match[1]}="${value}" is not an anchor within the page`);
  }
  for (const match of html.matchAll(/url\(\s*['"]?([^'")\s]*)/gi)) {
    if (!match[1].startsWith('#')) fail(`url(${match[1]}) is not a reference within the page`);
  }
  if (/@import/i.test(html)) fail('the style sheet imports another');
}

async function readTable(page) {
  return page.evaluate(() => {
    const table = document.getElementById('top-runs');
    if (!table) return null;
    const heads = Array.from(table.tHead.rows[0].cells, (th) => th.textContent.trim());
    const rows = Array.from(table.tBodies[0].rows, (tr) => Array.from(tr.cells, (td) => td.getAttribute('data-v')));
    return { heads, rows };
  });
}

function checkOrder(values, descending, what) {
  for (let i = 1; i < values.length; ++i) {
    const a = numberOf(values[i - 1]);
    const b = numberOf(values[i]);
    const wrong = descending ? higher(b, a) : higher(a, b);
    if (wrong) {
      fail(`${what}: net_profit ${values[i - 1]} comes before ${values[i]}`);
      return;
    }
  }
}

async function checkTopRuns(page, runs) {
  const reported = runs.filter((run) => truthy(run.reported));
  const table = await readTable(page);
  if (reported.length === 0) {
    if (table) fail('no run is reported, yet the page has a best-runs table');
    if ((await page.locator('#no-top-runs').count()) !== 1) fail('no run is reported and the page does not say so');
    return;
  }
  if (!table) {
    fail('the page has no table#top-runs');
    return;
  }
  if (table.heads.join(',') !== CSV_HEADER) fail(`top-runs columns are ${table.heads.join(',')}`);
  const column = table.heads.indexOf('net_profit');
  if (column < 0) return;
  const best = reported
    .slice()
    .sort((a, b) => (higher(numberOf(a.net_profit), numberOf(b.net_profit)) ? -1 : higher(numberOf(b.net_profit), numberOf(a.net_profit)) ? 1 : a.index - b.index))
    .slice(0, TOP_RUN_COUNT)
    .map((run) => run.net_profit);
  const shown = table.rows.map((row) => row[column]);
  if (shown.join(' ') !== best.join(' ')) {
    fail(`top-runs net profits are [${shown.join(', ')}], the CSV's best reported runs [${best.join(', ')}]`);
  }
  checkOrder(shown, true, 'top-runs as loaded');

  const header = page.locator('#top-runs thead th').nth(column);
  await header.click();
  const once = (await readTable(page)).rows.map((row) => row[column]);
  checkOrder(once, true, 'top-runs after one click on net_profit');
  if (once.slice().sort().join() !== shown.slice().sort().join()) fail('a click on net_profit changed the rows');
  await header.click();
  const twice = (await readTable(page)).rows.map((row) => row[column]);
  checkOrder(twice, false, 'top-runs after a second click on net_profit');
}

// The first screen answers whether the best run is distinguishable from
// the luck of picking the best of many: the verdict line opens the best
// runs' section, above its table and within the first screen, links to the
// Overfitting section and agrees with it: the same PBO figure, the section's
// reading of the deflated Sharpe ratio word for word, and "luck" when
// either the PBO (at or above half) or the reading (below) says so.
async function checkVerdict(page) {
  const found = await page.evaluate(() => {
    const verdict = document.getElementById('verdict');
    if (!verdict) return null;
    const best = document.getElementById('best');
    const table = document.getElementById('top-runs') || document.getElementById('no-top-runs');
    const section = document.getElementById('overfitting');
    const terms = section ? Array.from(section.querySelectorAll('dt')) : [];
    const pboTerm = terms.find((dt) => dt.textContent.trim() === 'PBO');
    const pboFigure = pboTerm ? pboTerm.nextElementSibling.querySelector('b') : null;
    const reading = section ? section.querySelector('p.reading') : null;
    const box = verdict.getBoundingClientRect();
    return {
      inBest: best !== null && best.contains(verdict),
      beforeTable:
        table !== null && (verdict.compareDocumentPosition(table) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
      bottom: box.bottom + window.scrollY,
      drawn: box.width > 0 && box.height > 0,
      classes: Array.from(verdict.classList),
      text: verdict.textContent.replace(/\s+/g, ' ').trim(),
      links: verdict.querySelector('a[href="#overfitting"]') !== null && section !== null,
      pbo: pboFigure ? pboFigure.textContent.trim() : null,
      reading: reading ? reading.textContent.replace(/\s+/g, ' ').trim() : null,
    };
  });
  if (!found) {
    fail('the page has no verdict line (id="verdict")');
    return;
  }
  if (!found.inBest || !found.beforeTable) fail('the verdict line is not in the best runs\' section above its table');
  if (!found.drawn || found.bottom > VIEWPORT.height) {
    fail(`the verdict line is not on the first screen (it ends ${found.bottom}px down)`);
  }
  if (!found.links) fail('the verdict line does not link to the Overfitting section');
  for (const part of ['PBO', 'deflated Sharpe ratio']) {
    if (!found.text.includes(part)) fail(`the verdict line does not name the ${part}: "${found.text}"`);
  }
  if (found.pbo && !found.text.includes(`PBO ${found.pbo}`)) {
    fail(`the verdict line's PBO is not the section's ${found.pbo}: "${found.text}"`);
  }
  if (found.reading && !found.text.includes(found.reading)) {
    fail(`the verdict line does not read the deflated Sharpe ratio as the section does ("${found.reading}")`);
  }
  // A PBO shown as 50.0% may lie on either side of one half.
  const pbo = found.pbo ? Number.parseFloat(found.pbo) : NaN;
  const pboLuck = pbo > 50 ? true : pbo < 50 ? false : null;
  const sharpeLuck = found.reading ? found.reading.includes(' is below ') : null;
  const luck = pboLuck === true || sharpeLuck === true;
  const skill = pboLuck === false && sharpeLuck === false;
  if (luck && !(found.classes.includes('luck') && found.text.startsWith('Not distinguishable'))) {
    fail(`the section says luck, the verdict line (class ${found.classes.join(' ')}) "${found.text}"`);
  }
  if (skill && !(found.classes.includes('skill') && found.text.startsWith('Distinguishable'))) {
    fail(`the section says skill, the verdict line (class ${found.classes.join(' ')}) "${found.text}"`);
  }
}

// The notable contexts' table is closed until a click on its summary, which
// gives its row count.
async function checkNotable(page) {
  const table = page.locator('#notable');
  if ((await table.count()) === 0) return;
  const summary = page.locator('#contexts details > summary');
  if ((await summary.count()) !== 1) {
    fail('the notable contexts\' table is not in a <details> element of #contexts with a summary');
    return;
  }
  const rows = await page.locator('#notable tbody tr').count();
  const text = (await summary.textContent()).trim();
  if (text.replace(/,/g, '') !== `Notable contexts (${rows})`) {
    fail(`the notable contexts' summary reads "${text}" for ${rows} rows`);
  }
  if (await table.isVisible()) fail('the notable contexts\' table shows before a click');
  await summary.click();
  if (!(await table.isVisible())) fail('a click on the summary does not open the notable contexts\' table');
  const first = await page.locator('#notable tbody tr').first().boundingBox();
  if (!first || first.height <= 0) fail('the opened notable contexts\' table draws no row');
}

async function checkHeatmaps(page, runs) {
  const expected = expectedHeatmaps(runs);
  const found = await page.evaluate(() =>
    Array.from(document.querySelectorAll('[data-pair]'), (map) => ({
      pair: map.getAttribute('data-pair'),
      cells: Array.from(map.querySelectorAll('rect[data-net]'), (rect) => {
        const box = rect.getBoundingClientRect();
        return {
          tmeo: rect.getAttribute('data-tmeo'),
          tmec: rect.getAttribute('data-tmec'),
          net: rect.getAttribute('data-net'),
          reported: rect.getAttribute('data-reported'),
          drawn: box.width > 0 && box.height > 0,
        };
      }),
    })),
  );
  const seen = new Set();
  for (const map of found) {
    if (seen.has(map.pair)) fail(`two heatmaps carry data-pair="${map.pair}"`);
    seen.add(map.pair);
    const cells = expected.get(map.pair);
    if (!cells) {
      fail(`heatmap data-pair="${map.pair}" is no pair of the CSV`);
      continue;
    }
    if (map.cells.length !== cells.size) fail(`heatmap ${map.pair} has ${map.cells.length} cells, the CSV ${cells.size}`);
    const undrawn = map.cells.filter((cell) => !cell.drawn).length;
    if (undrawn > 0) fail(`heatmap ${map.pair}: ${undrawn} of its ${map.cells.length} cells are not drawn`);
    const keys = new Set();
    for (const cell of map.cells) {
      const key = cell.tmeo + ' ' + cell.tmec;
      const run = cells.get(key);
      if (keys.has(key)) fail(`heatmap ${map.pair} has two cells at tmeo ${cell.tmeo} tmec ${cell.tmec}`);
      keys.add(key);
      if (!run) {
        fail(`heatmap ${map.pair} has a cell at tmeo ${cell.tmeo} tmec ${cell.tmec}, which no run of the CSV has`);
        continue;
      }
      if (cell.net !== run.net_profit) fail(`heatmap ${map.pair} at ${key}: data-net="${cell.net}", CSV line ${run.index + 2} ${run.net_profit}`);
      if (cell.reported !== (truthy(run.reported) ? '1' : '0')) fail(`heatmap ${map.pair} at ${key}: data-reported="${cell.reported}", CSV ${run.reported}`);
    }
  }
  for (const pair of expected.keys()) {
    if (!seen.has(pair)) fail(`no heatmap for the pair ${pair}`);
  }
}

async function checkLegend(page) {
  const legend = page.locator('#legend');
  if ((await legend.count()) !== 1) {
    fail('the page has no element with id="legend"');
    return;
  }
  const box = await legend.boundingBox();
  if (!box || box.width < 100 || box.height < 10) fail('the legend is not drawn at a readable size');
  const ticks = await legend.evaluate((el) => Array.from(el.querySelectorAll('text'), (t) => t.textContent));
  if (!ticks.some((t) => /\d/.test(t))) fail('the legend has no numeric tick');
}

// The screenshot is not blank: the file is large, and the page draws coloured
// heatmap cells and text with real boxes.
async function checkScreenshot(page, path) {
  await page.screenshot({ path, fullPage: true });
  const size = statSync(path).size;
  if (size < MIN_SCREENSHOT_BYTES) fail(`the screenshot ${path} is only ${size} bytes`);
  const drawn = await page.evaluate(() => {
    const coloured = Array.from(document.querySelectorAll('rect[data-net]')).filter((rect) => {
      const box = rect.getBoundingClientRect();
      const fill = getComputedStyle(rect).fill;
      return box.width > 0 && box.height > 0 && fill !== 'rgb(255, 255, 255)';
    }).length;
    const heading = document.querySelector('h1');
    const box = heading ? heading.getBoundingClientRect() : null;
    return { coloured, heading: box !== null && box.width > 0 && heading.textContent.trim() !== '' };
  });
  if (!drawn.heading) fail('the page shows no heading');
  return drawn.coloured;
}

async function main() {
  const [reportArg, runsArg, screenshotArg] = process.argv.slice(2);
  if (!reportArg || !runsArg || !screenshotArg || process.argv.length !== 5) {
    console.error('usage: node check_report.mjs REPORT.html RUNS.csv SCREENSHOT.png');
    process.exit(2);
  }
  const report = resolve(reportArg);
  const html = readFileSync(report, 'utf8');
  const runs = readRuns(resolve(runsArg));
  checkRawFile(html);

  const executablePath = findChromium();
  if (!executablePath) {
    fail('no Chromium: set CHROMIUM or put chromium on PATH');
    finish();
  }
  const browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: VIEWPORT });
    page.setDefaultTimeout(15000);
    // Every request is seen here; one that leaves the machine is refused.
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith('file:') || url.startsWith('data:')) return route.continue();
      fail(`the page requested ${url}`);
      return route.abort();
    });
    page.on('request', (request) => {
      const url = request.url();
      if (!url.startsWith('file:') && !url.startsWith('data:')) fail(`request to ${url}`);
    });
    page.on('pageerror', (error) => fail(`script error: ${error.message}`));
    await page.goto(pathToFileURL(report).href, { waitUntil: 'load' });

    await checkVerdict(page);
    await checkHeatmaps(page, runs);
    await checkLegend(page);
    await checkTopRuns(page, runs);
    await checkNotable(page);
    const coloured = await checkScreenshot(page, resolve(screenshotArg));
    const anyProfit = runs.some((run) => numberOf(run.net_profit) !== 0);
    if (anyProfit && coloured === 0) fail('no heatmap cell is drawn in colour');
  } finally {
    await browser.close();
  }
  finish();
}

main().catch((error) => {
  fail(String(error && error.message ? error.message : error).split('\n')[0]);
  finish();
});
