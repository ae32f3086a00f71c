// The page in headless Chromium, driven by playwright-core: what the grid
// shows against the native tool's JSON, nested tables, downloads against
// --extract's files, a bad file and the next one, the schemes' contrast, and
// the 1M-row table's open time as a figure. Also takes the README's picture.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { environment, nativeJson, packedByHand, replaced, sampleFiles } from './support.mjs';

const { site, native, makeTable, scratch, chromium: chromiumPath } = environment();
const { JsonNumber, parseJson } = await import(path.join(site, 'json_text.js'));
fs.mkdirSync(scratch, { recursive: true });

// ---- The site as the README serves it: python3 -m http.server ----------

let server;
const requests = [];

async function serveSite() {
  server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', site, '0'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const said = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text);
    });
    server.on('exit', () => reject(new Error(`http.server ended: ${text}`)));
  });
  const port = said.match(/ port ([0-9]+) /);
  assert.ok(port, `http.server said: ${said}`);
  const url = `http://127.0.0.1:${port[1]}`;
  // The server says where it is; it answers a moment later.
  for (let attempt = 0; attempt < 50; attempt += 1) {
    try {
      if ((await fetch(`${url}/index.html`)).ok) return url;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  throw new Error(`http.server at ${url} does not answer`);
}

let browser;
let page;
let origin;
// The page's questions (confirm, and leaving it), answered as dialogAnswer says.
const dialogs = [];
let dialogAnswer = true;

before(async () => {
  origin = await serveSite();
  assert.ok(chromiumPath, 'no chromium found at configure time');
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  page = await context.newPage();
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => assert.fail(`page error: ${error}`));
  page.on('dialog', (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    return dialogAnswer ? dialog.accept() : dialog.dismiss();
  });
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('body[data-state=idle]');
});

after(async () => {
  await browser?.close();
  server?.kill();
});

// ---- Helpers ---------------------------------------------------------------

const nativeDoc = (args) => parseJson(nativeJson(args).toString());
const number = (value) => Number(value instanceof JsonNumber ? value.text : value);

// The worker has answered every call, and the page has drawn what came.
const settled = () => page.waitForSelector('body:not([data-busy])', { state: 'attached' });

async function openFile(file, timeout = 30000) {
  await page.evaluate(() => { document.body.dataset.state = 'loading'; });
  await page.setInputFiles('#file-input', file);
  await page.waitForSelector('body:is([data-state=ready], [data-state=error])', { timeout });
  await settled();
}

const keysOf = (table) => table.columns.map((column) => column.key ?? column.name);
const rowCount = (rows) => `${number(rows)} row${number(rows) === 1 ? '' : 's'}`;

// What the grid should show for a value, from the JSON form alone; bytes
// are the file's from position base.
function expectedText(value, table, bytes, base) {
  if (value === null) return 'undefined';
  if (value instanceof JsonNumber) return value.text;
  if (typeof value === 'string') return value;
  if (value.table) return `▸ table ${value.table.name} · ${rowCount(value.table.row_count)}`;
  const size = number(value.size);
  if (size === 0) return 'empty';
  const at = number(table.offset) + 8 + number(table.data_offset) + number(value.offset) - base;
  const shown = Array.from(bytes.subarray(at, at + Math.min(size, 8)), (b) => b.toString(16).padStart(2, '0'));
  return `${size} bytes · ${shown.join(' ')}${size > 8 ? ' …' : ''}`;
}

// Header and every row of the table now shown, against the JSON form.
async function checkGrid(table, bytes, firstRow = 0, base = 0) {
  const keys = keysOf(table);
  const head = await page.$$eval('#grid-head-row [role=columnheader]', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(head, ['#', ...keys]);
  for (const [offset, row] of table.rows.entries()) {
    const index = firstRow + offset;
    for (const [column, key] of keys.entries()) {
      const text = await page.textContent(`#cell-${index}-${column}`);
      assert.equal(text, expectedText(row[key], table, bytes, base), `row ${index}, ${key}`);
    }
  }
}

async function focusCell(row, column) {
  await page.focus('#grid');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Home');
  for (let i = 0; i < row; i += 1) await page.keyboard.press('ArrowDown');
  for (let i = 0; i < column; i += 1) await page.keyboard.press('ArrowRight');
  await settled();
  const active = await page.getAttribute('#grid', 'aria-activedescendant');
  assert.equal(active, `cell-${row}-${column}`);
}

async function downloadFrom(selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return fs.readFileSync(await download.path());
}

// Asks the page whether leaving it would ask first.
const leavingAsks = () => page.evaluate(() => {
  const leaving = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(leaving);
  return leaving.defaultPrevented;
});

const soundbank = sampleFiles().find((file) => file.endsWith('soundbank.utf'));

// ---- Tests -----------------------------------------------------------------

test('each sample shows its columns and values as the JSON form has them', async () => {
  for (const file of sampleFiles()) {
    await openFile(file);
    assert.equal(await page.getAttribute('body', 'data-state'), 'ready', file);
    const table = nativeDoc([file]);
    assert.equal(await page.textContent('#table-title'), table.name);
    await checkGrid(table, fs.readFileSync(file));
    const columns = await page.$$eval('#columns tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));
    assert.deepEqual(columns, table.columns.map((column) => column.name));
    const summary = await page.textContent('#summary');
    assert.match(summary, new RegExp(`^table: ${table.name}\n`));
  }
});

test('a nested table opens by keyboard, in the tree under its table', async () => {
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  const column = keysOf(table).indexOf('tracks');
  const nested = table.rows[0].tracks.table;
  await focusCell(0, column);
  await page.keyboard.press('Enter');
  await page.waitForFunction((name) => document.getElementById('table-title').textContent === name, nested.name);
  await settled();
  await checkGrid(nativeDoc([soundbank, String(nested.offset)]), fs.readFileSync(soundbank));
  const current = await page.textContent('#tree [aria-current=true]');
  assert.equal(current, `${nested.name} · ${number(nested.row_count)} rows at 0x${number(nested.offset).toString(16).padStart(8, '0')}` +
    ', row 0, column tracks');
  const parents = await page.$$eval('#tree > li > button', (buttons) => buttons.map((b) => b.textContent));
  assert.ok(parents[0].startsWith(`${table.name} · `));
});

test('a data cell downloads the bytes that --extract writes, and the table its JSON', async () => {
  const directory = path.join(scratch, 'extract');
  fs.rmSync(directory, { recursive: true, force: true });
  execFileSync(native, ['--extract', directory, soundbank]);
  const extracted = parseJson(fs.readFileSync(path.join(directory, 'table.json'), 'utf8'));
  await openFile(soundbank);
  const column = keysOf(extracted).indexOf('tracks');
  let downloads = 0;
  for (const [row, values] of extracted.rows.entries()) {
    if (!values.tracks.file) continue;
    await focusCell(row, column);
    const hex = await page.textContent('#cell-hex');
    const expected = fs.readFileSync(path.join(directory, values.tracks.file));
    assert.ok(hex.startsWith(`00000000  ${Array.from(expected.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join(' ')}`));
    assert.deepEqual(await downloadFrom('#download-cell'), expected);
    downloads += 1;
  }
  assert.ok(downloads >= 2);
  assert.deepEqual(await downloadFrom('#download-json'), nativeJson([soundbank]));
});

const nativeReport = (args) => {
  const run = spawnSync(native, args);
  assert.equal(run.status, 1, args.join(' '));
  return run.stderr.toString().replace(/\n$/, '');
};

test('a bad file shows the library\'s report, and the next file opens as usual', async () => {
  const bytes = fs.readFileSync(soundbank);
  // Cut in the string table: the header's first read fails.
  const cut = path.join(scratch, 'cut_250.utf');
  fs.writeFileSync(cut, bytes.subarray(0, 250));
  await openFile(cut);
  assert.equal(await page.getAttribute('body', 'data-state'), 'error');
  assert.ok(await page.isVisible('#problem'));
  assert.equal(await page.textContent('#report'), nativeReport(['--json', '--rows', '0:0', cut]));
  await settled();
  const checked = JSON.parse(spawnSync(native, ['--check', '--json', cut]).stdout.toString());
  assert.ok(checked.count > 0);
  const listed = await page.$$eval('#check-list li', (items) => items.map((item) => item.textContent));
  assert.equal(listed.length, checked.problems.length);
  assert.ok(listed[0].endsWith(`: ${checked.problems[0].text}`), listed[0]);
  // Cut in the data area: the range fails on a nested table, each row
  // shows as it reads alone, a bad one with its own report.
  const rowsCut = path.join(scratch, 'cut_400.utf');
  fs.writeFileSync(rowsCut, bytes.subarray(0, 400));
  assert.equal(spawnSync(native, ['--json', '--rows', '0:3', rowsCut]).status, 1);
  await openFile(rowsCut);
  assert.equal(await page.getAttribute('body', 'data-state'), 'ready');
  let bad = 0;
  for (const row of [0, 1, 2]) {
    await focusCell(row, 0);
    const alone = spawnSync(native, ['--json', '--rows', `${row}:1`, rowsCut]);
    if (alone.status === 0) {
      await checkGrid(parseJson(alone.stdout.toString()), bytes, row);
    } else {
      bad += 1;
      assert.equal(await page.textContent(`#cell-${row}-0`), 'unreadable');
      assert.equal(await page.textContent('#row-report'), alone.stderr.toString().replace(/\n$/, ''));
    }
  }
  assert.ok(bad > 0);
  const items = sampleFiles().find((file) => file.endsWith('items.utf'));
  await openFile(items);
  assert.equal(await page.getAttribute('body', 'data-state'), 'ready');
  assert.ok(!(await page.isVisible('#problem')));
  await checkGrid(nativeDoc([items]), fs.readFileSync(items));
});

test('one bad row among good ones: every good row shows, the bad one its own report', async () => {
  const file = path.join(scratch, 'bad_row_50.utf');
  execFileSync(makeTable, ['100', file]);
  const head = nativeDoc(['--rows', '0:0', file]);
  const label = head.columns.find((column) => column.name === 'label');
  // Row 50's text offset points far past the string table.
  const bytes = fs.readFileSync(file);
  bytes.writeUInt32BE(0xfffffff0, 8 + number(head.rows_offset) + 50 * number(head.row_width) + number(label.row_offset));
  fs.writeFileSync(file, bytes);
  await openFile(file);
  const good = [...nativeDoc(['--rows', '40:10', file]).rows, ...nativeDoc(['--rows', '51:49', file]).rows];
  await focusCell(50, 0);
  assert.equal(await page.textContent('#row-report'), nativeReport(['--json', '--rows', '50:1', file]));
  const shown = [];
  for (let row = 40; row < 100; row += 1) {
    await focusCell(row, 0);
    shown.push(await page.textContent(`#cell-${row}-${keysOf(head).indexOf('label')}`));
  }
  assert.equal(shown[10], 'unreadable');
  shown.splice(10, 1);
  assert.deepEqual(shown, good.map((row) => row.label));
  // The check's problems, each a way to its row and column.
  const checked = JSON.parse(spawnSync(native, ['--check', '--json', file]).stdout.toString());
  const listed = await page.$$eval('#table-check button', (buttons) => buttons.map((button) => button.textContent));
  assert.equal(listed.length, checked.problems.length);
  const at = checked.problems.findIndex((problem) => problem.row === 50);
  assert.ok(listed[at].startsWith('table at 0x00000000, row 50, column label: '), listed[at]);
  await focusCell(0, 0);
  await page.click(`#table-check li:nth-child(${at + 1}) button`);
  await settled();
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), `cell-50-${checked.problems[at].column}`);
});

test('a file past 2 GiB, a table in its last gigabyte: it opens through slices, shows its table, and takes it back edited', async () => {
  const file = path.join(scratch, 'sparse_3g.utf');
  const at = 2.5 * 2 ** 30;
  fs.rmSync(file, { force: true });
  const handle = fs.openSync(file, 'w');
  fs.writeSync(handle, fs.readFileSync(soundbank), 0, fs.statSync(soundbank).size, at);
  fs.ftruncateSync(handle, 3 * 2 ** 30);
  fs.closeSync(handle);
  const started = Date.now();
  await openFile(file, 300000);
  console.log(`figure: a 3 GiB sparse file opened and searched in ${Date.now() - started} ms`);
  assert.equal(await page.getAttribute('body', 'data-state'), 'ready');
  await page.click('#tree > li:nth-child(1) > button');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'SoundBank');
  await settled();
  await checkGrid(nativeDoc([file, String(at)]), fs.readFileSync(soundbank), 0, at);
  // Written back: the patched file is the file's own slices around the new
  // table, 3 GiB that are not saved here: its Blob is caught as the page
  // makes its link, and read around the table.
  await typeInto(0, keysOf(nativeDoc([soundbank])).indexOf('cue_id'), '4242');
  await page.evaluate(() => {
    const make = URL.createObjectURL;
    window.restoreDownloads = () => {
      URL.createObjectURL = make;
      delete HTMLAnchorElement.prototype.click;
    };
    URL.createObjectURL = (blob) => {
      window.caughtBlob = blob;
      return make(blob);
    };
    HTMLAnchorElement.prototype.click = () => {};
  });
  await page.click('#download-patched');
  await page.waitForFunction(() => window.caughtBlob);
  const extent = fs.statSync(soundbank).size;
  const caught = await page.evaluate(async ([start, end]) => {
    const blob = window.caughtBlob;
    window.restoreDownloads();
    return { size: blob.size, part: [...new Uint8Array(await blob.slice(start, end).arrayBuffer())] };
  }, [at - 16, at + extent + 16]);
  assert.equal(caught.size, 3 * 2 ** 30);
  const expected = packedByHand(soundbank, ['0', true], (text) => replaced(text, '"cue_id":100,', '"cue_id":4242,'));
  assert.deepEqual(Buffer.from(caught.part), Buffer.concat([Buffer.alloc(16), expected, Buffer.alloc(16)]));
  fs.rmSync(file);
});

// Levels of tables, each of branch rows whose data cells all hold the one
// table of the level below: a few hundred bytes whose rows, with their
// nested tables, take the walk seconds. Packed by the tool, then each row's
// cell pointed at the first row's.
function sharedNest(levels, branch) {
  let child = null;
  for (let level = 0; level < levels; level += 1) {
    const work = path.join(scratch, 'shared_nest', String(level));
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    let doc = { name: 'Leaf', columns: [{ name: 'v', type: 0x52 }], rows: [{ v: 1 }] };
    if (child !== null) {
      fs.writeFileSync(path.join(work, 'c.bin'), child);
      doc = { name: `L${level}`, columns: [{ name: 'c', type: 0x5b }],
        rows: Array.from({ length: branch }, (_, row) => ({ c: row === 0 ? { file: 'c.bin' } : { size: 0 } })) };
    }
    fs.writeFileSync(path.join(work, 'table.json'), JSON.stringify(doc));
    const packed = path.join(work, 'table.utf');
    execFileSync(native, ['--pack', work, packed], { stdio: 'ignore' });
    const bytes = fs.readFileSync(packed);
    if (child !== null) {
      const head = nativeDoc(['--rows', '0:0', packed]);
      for (let row = 1; row < branch; row += 1) {
        bytes.writeUInt32BE(child.length, 8 + number(head.rows_offset) + row * number(head.row_width) + 4);
      }
    }
    child = bytes;
  }
  const file = path.join(scratch, 'shared_nest.utf');
  fs.writeFileSync(file, child);
  return file;
}

test('shared nested tables: the page answers while the rows are read, and Cancel ends the reading', async () => {
  const small = sharedNest(8, 8);
  const started = Date.now();
  await openFile(small);
  console.log(`figure: shared nested tables in ${fs.statSync(small).size} bytes: every row shown or refused as a bomb` +
    ` in ${Date.now() - started} ms`);
  // The expansion limit grows with the file's size: zeros after the table
  // let each row's walk go on for seconds before it is refused.
  const file = path.join(scratch, 'shared_nest_padded.utf');
  fs.writeFileSync(file, Buffer.concat([fs.readFileSync(small), Buffer.alloc(4 << 20)]));
  await page.evaluate(() => { document.body.dataset.state = 'loading'; });
  await page.setInputFiles('#file-input', file);
  await page.waitForSelector('#busy:not([hidden])');
  const frames = await page.evaluate(async () => {
    const times = [];
    let last = performance.now();
    while (times.length < 60) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    return { median: times.sort((a, b) => a - b)[30], worst: times[59], busy: document.body.dataset.busy };
  });
  console.log(`figure: frames while the worker reads shared nested tables: median ${frames.median.toFixed(1)} ms,` +
    ` worst ${frames.worst.toFixed(1)} ms (target under 50 ms)`);
  assert.ok(frames.busy, 'the reading ended before the frames were counted');
  await page.focus('#cancel');
  await page.keyboard.press('Enter');
  await page.waitForSelector('body:is([data-state=ready], [data-state=error], [data-state=cancelled])');
  await settled();
  assert.ok(await page.isHidden('#busy'));
  assert.equal(await page.textContent('#cell-0-0'), 'cancelled');
  // The new worker goes on with the next file.
  const items = sampleFiles().find((each) => each.endsWith('items.utf'));
  await openFile(items);
  await checkGrid(nativeDoc([items]), fs.readFileSync(items));
});

test('a cell and a row copy as TSV and as JSON, by button and by keyboard', async () => {
  const file = path.join(scratch, 'bench_100.utf');
  execFileSync(makeTable, ['100', file]);
  await openFile(file);
  const row = nativeDoc(['--rows', '7:1', file]);
  const keys = keysOf(row);
  const label = keys.indexOf('label');
  await focusCell(7, label);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.keyboard.press('Control+c');
  assert.equal(await clipboard(), row.rows[0].label);
  await page.keyboard.press('Control+Shift+C');
  const expected = keys.map((key) => expectedText(row.rows[0][key], row, fs.readFileSync(file), 0));
  assert.equal(await clipboard(), `${keys.join('\t')}\n${expected.join('\t')}\n`);
  await page.click('#copy-row-json');
  const native = nativeJson(['--rows', '7:1', file]).toString();
  // The row's object as the tool writes it, numbers to the digit.
  assert.equal(await clipboard(), `${native.slice(native.indexOf('"rows":[') + 8, native.lastIndexOf(']}'))}\n`);
  await page.click('#copy-cell-json');
  assert.equal(await clipboard(), JSON.stringify(row.rows[0].label));
});

// ---- The grid's views and tools --------------------------------------------

// The rows that the grid shows from the top, by their row numbers.
const shownRowNumbers = () => page.$$eval('#grid-canvas .grid-row:not([hidden])', (rows) => rows
  .sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position))
  .map((row) => Number(row.firstChild.textContent)));

async function viewSettled(text) {
  await page.waitForFunction((wanted) => document.getElementById('view-count').textContent.includes(wanted), text);
  await settled();
}

test('a header sorts the whole table, by mouse and by keyboard, and the filter shows its count', async () => {
  const file = path.join(scratch, 'bench_300.utf');
  execFileSync(makeTable, ['300', file]);
  const table = nativeDoc([file]);
  const keys = keysOf(table);
  await openFile(file);
  const byLabel = table.rows.map((row, index) => ({ label: Buffer.from(row.label), index }))
    .sort((a, b) => Buffer.compare(a.label, b.label) || a.index - b.index).map((each) => each.index);
  await focusCell(5, 2);
  await page.click('#grid-head-row [data-head="10"] .sort');
  await viewSettled('sorted by label, ascending');
  assert.equal(await page.getAttribute('#grid-head-row [data-head="10"]', 'aria-sort'), 'ascending');
  // The view starts at its first row, in the column that was chosen.
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), `cell-${byLabel[0]}-2`);
  const top = await shownRowNumbers();
  assert.deepEqual(top, byLabel.slice(0, top.length));
  // The same button by keyboard: descending, stable among equal labels.
  await page.focus('#grid-head-row [data-head="10"] .sort');
  await page.keyboard.press('Enter');
  await viewSettled('descending');
  const descending = table.rows.map((row, index) => ({ label: Buffer.from(row.label), index }))
    .sort((a, b) => Buffer.compare(b.label, a.label) || a.index - b.index).map((each) => each.index);
  assert.deepEqual(await shownRowNumbers(), descending.slice(0, top.length));
  // Ctrl+End reaches the last row of the view.
  await page.focus('#grid');
  await page.keyboard.press('Control+End');
  await settled();
  assert.match(await page.getAttribute('#grid', 'aria-activedescendant'), new RegExp(`^cell-${descending[299]}-`));
  // Filter one column, then every column; the sort stays.
  const river = descending.filter((row) => table.rows[row].label.includes('river'));
  assert.ok(river.length > 0 && river.length < 300);
  await page.selectOption('#filter-column', String(keys.indexOf('label')));
  await page.fill('#filter-input', 'RIVER');
  await page.press('#filter-input', 'Enter');
  await viewSettled(`${river.length} of 300 rows match in label; sorted by label, descending.`);
  assert.deepEqual(await shownRowNumbers(), river.slice(0, (await shownRowNumbers()).length));
  // The view stands in the URL's fragment: a reload returns to it once the file is chosen again.
  assert.match(page.url(), new RegExp(`#table=0x00000000&row=${river[0]}&column=2&sort=10&order=descending&filter=RIVER&in=10$`));
  await page.reload();
  await page.waitForSelector('body[data-state=idle]');
  await openFile(file);
  await viewSettled(`${river.length} of 300 rows match in label; sorted by label, descending.`);
  assert.equal(await page.inputValue('#filter-input'), 'RIVER');
  assert.equal(await page.inputValue('#filter-column'), '10');
  assert.equal(await page.getAttribute('#grid-head-row [data-head="10"]', 'aria-sort'), 'descending');
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), `cell-${river[0]}-2`);
  const generator = 'bench generator';
  await page.selectOption('#filter-column', '-1');
  await page.fill('#filter-input', generator);
  await page.press('#filter-input', 'Enter');
  await viewSettled('300 of 300 rows match in any column');
  await page.fill('#filter-input', 'no such text');
  await page.press('#filter-input', 'Enter');
  await viewSettled('0 of 300 rows match');
  assert.deepEqual(await shownRowNumbers(), []);
  // Going to a row that the filter leaves out clears the filter.
  await page.fill('#goto-row', '123');
  await page.press('#goto-row', 'Enter');
  await viewSettled('sorted by label, descending.');
  assert.equal(await page.inputValue('#filter-input'), '');
  assert.match(await page.getAttribute('#grid', 'aria-activedescendant'), /^cell-123-/);
  await page.fill('#goto-row', '');
  // The third press restores the rows' own order.
  await page.click('#grid-head-row [data-head="10"] .sort');
  await viewSettled('300 rows.');
  assert.equal(await page.getAttribute('#grid-head-row [data-head="10"]', 'aria-sort'), null);
  // A sort cancelled as it starts leaves the view as it was; the next one runs in the new worker.
  await page.evaluate(() => {
    document.querySelector('#grid-head-row [data-head="2"] .sort').click();
    document.getElementById('cancel').click();
  });
  await viewSettled('Not sorted or filtered: cancelled.');
  assert.equal(await page.getAttribute('#grid-head-row [data-head="2"]', 'aria-sort'), null);
  const own = await shownRowNumbers();
  assert.deepEqual(own, own.map((_, at) => own[0] + at));
  await page.click('#grid-head-row [data-head="2"] .sort');
  await viewSettled('sorted by count, ascending.');
  const byCount = table.rows.map((row, index) => ({ count: number(row.count), index }))
    .sort((a, b) => a.count - b.count || a.index - b.index).map((each) => each.index);
  assert.deepEqual(await shownRowNumbers(), byCount.slice(0, own.length));
});

test('a selection by Shift copies as TSV and as JSON, and a column widens by keyboard and by drag', async () => {
  const file = path.join(scratch, 'bench_100.utf');
  if (!fs.existsSync(file)) execFileSync(makeTable, ['100', file]);
  await openFile(file);
  const rows = nativeDoc(['--rows', '2:3', file]);
  const keys = keysOf(rows);
  const label = keys.indexOf('label');
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await focusCell(2, label);
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(await page.textContent('#selection-size'), 'Selected: 3 × 2 cells.');
  assert.equal(await page.$$eval('#grid .grid-cell.selected', (cells) => cells.length), 6);
  await page.keyboard.press('Control+c');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Copied'));
  const chosen = keys.slice(label, label + 2);
  const bytes = fs.readFileSync(file);
  const tsv = rows.rows.map((row) => chosen.map((key) => expectedText(row[key], rows, bytes, 0)).join('\t'));
  assert.equal(await clipboard(), `${chosen.join('\t')}\n${tsv.join('\n')}\n`);
  await page.click('#copy-selection-json');
  await page.waitForFunction(() => document.getElementById('status').textContent.endsWith('as JSON.'));
  // Each row's chosen members as the tool writes them, numbers to the digit.
  const native = nativeJson(['--rows', '2:3', file]).toString();
  const members = [...native.matchAll(/"label":("[^"]*"),"blob":(\{[^}]*\})/g)].map((m) => `{"label":${m[1]},"blob":${m[2]}}`);
  assert.equal(members.length, 3);
  assert.equal(await clipboard(), `[${members.join(',')}]\n`);
  // Shift with a click spans from the active cell; Escape ends the selection.
  await page.click(`#cell-5-${label}`);
  await page.click(`#cell-7-${label - 1}`, { modifiers: ['Shift'] });
  assert.equal(await page.textContent('#selection-size'), 'Selected: 3 × 2 cells.');
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#selection-actions'));
  // The label column's resizer: three steps by keyboard, then a drag of 80 px.
  const width = () => page.$eval(`#cell-5-${label}`, (cell) => cell.offsetWidth);
  const before = await width();
  const resizer = `#grid-head-row [data-head="${label}"] .resizer`;
  await page.focus(resizer);
  for (let step = 0; step < 3; step += 1) await page.keyboard.press('ArrowRight');
  const wider = await width();
  assert.ok(wider > before, `${before} -> ${wider}`);
  assert.equal(Number(await page.getAttribute(resizer, 'aria-valuenow')), Number((await page.getAttribute(resizer, 'aria-valuetext')).split(' ')[0]));
  const box = await page.$eval(resizer, (node) => { const r = node.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + 80, box.y, { steps: 4 });
  await page.mouse.up();
  assert.ok(Math.abs((await width()) - wider - 80) < 12, `${wider} -> ${await width()}`);
  // Narrowed, the texts are cut; Enter fits the column to its texts in view, each then whole.
  const cut = () => page.$$eval(`#grid-canvas .grid-row:not([hidden]) .grid-cell[data-column="${label}"]`,
    (cells) => cells.filter((cell) => cell.scrollWidth > cell.clientWidth).length);
  await page.focus(resizer);
  for (let step = 0; step < 5; step += 1) await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await page.getAttribute(resizer, 'aria-valuenow'), '3');
  assert.ok(await cut() > 0);
  await page.keyboard.press('Enter');
  assert.equal(await cut(), 0);
  assert.equal(await page.getAttribute(`#grid-head-row [data-head="${label}"]`, 'aria-sort'), null);
});

test('bidirectional controls in names and texts show as escapes and reorder nothing', async () => {
  const work = path.join(scratch, 'bidi');
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const doc = {
    name: 'Bi\u2067di', columns: [{ name: 'na\u202ame', type: 0x5a }, { name: 'n', type: 0x54 }],
    rows: [{ 'na\u202ame': 'abc\u202edef.txt', n: 1 }, { 'na\u202ame': 'x\u2066y\u2069\u202c', n: 2 },
      { 'na\u202ame': { bytes: '61ff1b' }, n: 3 }, { 'na\u202ame': '\u0085x\ty\u007f\u2028', n: 4 }],
  };
  fs.writeFileSync(path.join(work, 'table.json'), JSON.stringify(doc));
  const file = path.join(work, 'bidi.utf');
  execFileSync(native, ['--pack', work, file], { stdio: 'ignore' });
  await openFile(file);
  assert.equal(await page.textContent('#table-title'), 'Bi\\u2067di');
  const head = await page.$$eval('#grid-head-row [role=columnheader]', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(head, ['#', 'na\\u202ame', 'n']);
  assert.equal(await page.textContent('#cell-0-0'), 'abc\\u202edef.txt');
  assert.equal(await page.textContent('#cell-1-0'), 'x\\u2066y\\u2069\\u202c');
  assert.match(await page.textContent('#summary'), /^table: Bi\\u2067di\n/);
  assert.ok((await page.textContent('#tree')).startsWith('Bi\\u2067di · 4 rows'));
  const shown = await page.evaluate(() => document.body.innerText);
  assert.ok(!/[\u202a-\u202e\u2066-\u2069]/.test(shown), 'a bidi control reached the page as itself');
  // The filter matches the escape as it is shown.
  await page.fill('#filter-input', '\\u202e');
  await page.press('#filter-input', 'Enter');
  await viewSettled('1 of 4 rows match in any column');
  // The library's text of each cell is the grid's: each, typed whole, finds its row.
  await page.fill('#filter-input', '');
  await page.press('#filter-input', 'Enter');
  await viewSettled('4 rows.');
  const texts = [];
  for (const row of [0, 1, 2, 3]) texts.push(await page.textContent(`#cell-${row}-0`));
  assert.deepEqual(texts.slice(2), ['bytes 61 ff 1b', '\\u0085x\\ty\\u007f\\u2028']);
  await page.selectOption('#filter-column', '0');
  for (const [row, text] of texts.entries()) {
    await page.fill('#filter-input', text);
    await page.press('#filter-input', 'Enter');
    await viewSettled('of 4 rows match in na\\u202ame');
    assert.deepEqual(await shownRowNumbers(), [row], text);
  }
  await page.fill('#filter-input', '');
  await page.press('#filter-input', 'Enter');
  await viewSettled('4 rows.');
});

test('a file dropped on the page opens as one chosen with the picker', async () => {
  const items = sampleFiles().find((file) => file.endsWith('items.utf'));
  await page.evaluate(() => { document.body.dataset.state = 'loading'; });
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'dropped.utf'));
    document.querySelector('main').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
  }, [...fs.readFileSync(items)]);
  await page.waitForSelector('body:is([data-state=ready], [data-state=error])');
  await settled();
  assert.match(await page.textContent('#status'), /^dropped\.utf: /);
  await checkGrid(nativeDoc([items]), fs.readFileSync(items));
});

test('a file with no table at its start lists the tables found to pick from', async () => {
  const [first, second] = sampleFiles().map((file) => fs.readFileSync(file));
  const file = path.join(scratch, 'embedded_page.utf');
  fs.writeFileSync(file, Buffer.concat([Buffer.from('no table here; '), first, Buffer.from('---'), second]));
  const found = parseJson(execFileSync(native, ['--scan', '--json', file]).toString());
  await openFile(file);
  assert.equal(await page.getAttribute('body', 'data-state'), 'ready');
  assert.ok(await page.isVisible('#pick'));
  // Each table under the one whose data cell holds it.
  const label = (table) => `${table.name} · ${rowCount(table.rows)} at 0x${number(table.offset).toString(16).padStart(8, '0')}`;
  const listed = await page.$$eval('#tree > li > button', (buttons) => buttons.map((b) => b.textContent));
  assert.deepEqual(listed, found.filter((table) => table.parent === null).map(label));
  const nested = found.filter((table) => table.parent !== null);
  assert.ok(nested.length > 0);
  const holderOf = (table) => found.find((each) => number(each.offset) === number(table.parent));
  for (const table of nested) {
    const holder = holderOf(table);
    const under = await page.$$eval('#tree > li', (items, wanted) => items
      .filter((item) => item.querySelector(':scope > button').textContent === wanted)
      .flatMap((item) => [...item.querySelectorAll(':scope > ul > li > button')].map((b) => b.textContent)), label(holder));
    assert.ok(under.includes(label(table)), `${label(table)} under ${label(holder)}: ${under}`);
  }
  // Opened from its holder's cell, the nested table is the one in the tree, now with its cell.
  const holder = holderOf(nested[0]);
  const holderDoc = nativeDoc([file, String(holder.offset)]);
  const holderRow = holderDoc.rows.findIndex((row) => Object.values(row).some((cell) => cell?.table
    && number(cell.table.offset) === number(nested[0].offset)));
  const holderColumn = keysOf(holderDoc).findIndex((key) => holderDoc.rows[holderRow][key]?.table);
  await page.$$eval('#tree button', (buttons, wanted) => buttons.find((b) => b.textContent === wanted).click(), label(holder));
  await page.waitForFunction((name) => document.getElementById('table-title').textContent === name, holder.name);
  await settled();
  await focusCell(holderRow, holderColumn);
  await page.keyboard.press('Enter');
  await page.waitForFunction((name) => document.getElementById('table-title').textContent === name, nested[0].name);
  await settled();
  const entries = await page.$$eval('#tree button', (buttons) => buttons.map((b) => b.textContent));
  const opened = entries.filter((text) => text.startsWith(label(nested[0])));
  assert.deepEqual(opened, [`${label(nested[0])}, row ${holderRow}, column ${keysOf(holderDoc)[holderColumn]}`]);
  assert.equal(entries.length, found.length);
  // Opened by its offset, typed in hex.
  await page.fill('#offset-input', `0x${number(found[1].offset).toString(16)}`);
  await page.press('#offset-input', 'Enter');
  const table = nativeDoc([file, String(found[1].offset)]);
  await page.waitForFunction((name) => document.getElementById('table-title').textContent === name, table.name);
  await settled();
  await checkGrid(table, fs.readFileSync(file));
});

test('text stays text: a name that is markup shows as written', async () => {
  // The items sample with its label "first" replaced by markup of the same length.
  const bytes = Buffer.from(fs.readFileSync(sampleFiles().find((file) => file.endsWith('items.utf'))));
  const at = bytes.indexOf('first');
  bytes.write('<b>x>', at);
  const file = path.join(scratch, 'markup.utf');
  fs.writeFileSync(file, bytes);
  await openFile(file);
  assert.equal(await page.textContent('#cell-0-1'), '<b>x>');
  assert.equal(await page.$$eval('#grid b', (found) => found.length), 0);
});

test('a name that is not UTF-8 shows as its bytes and key, control characters as escapes', async () => {
  const bytes = Buffer.from(fs.readFileSync(sampleFiles().find((file) => file.endsWith('items.utf'))));
  // The column name "id" becomes two bytes that are no UTF-8, the text "first" one with controls.
  const strings = bytes.indexOf('Items\0');
  bytes.set([0xff, 0xfe], bytes.indexOf('id\0', strings));
  bytes.set([0x61, 0x1b, 0x0a, 0xc2, 0x85], bytes.indexOf('first'));  // a, ESC, LF, NEL (C1)
  bytes.set([0x1b], strings + 2);  // the table's name, "It\x1bms"; the header panel shows it as the grid would
  const file = path.join(scratch, 'odd_texts.utf');
  fs.writeFileSync(file, bytes);
  const table = nativeDoc([file]);
  assert.equal(table.columns[0].key, '#0');
  await openFile(file);
  const head = await page.$$eval('#grid-head-row [role=columnheader]', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(head, ['#', '#0', 'label']);
  assert.equal(await page.textContent('#cell-0-1'), 'a\\u001b\\n\\u0085');
  assert.equal(await page.textContent('#cell-0-0'), table.rows[0]['#0'].text);
  const name = await page.$eval('#columns tbody tr', (row) => row.cells[1].textContent);
  assert.equal(name, 'bytes ff fe (key #0)');
  assert.match(await page.textContent('#summary'), /^table: It\\u001bms\n/);
});

// ---- Editing ----------------------------------------------------------------

// Types text into the cell by keyboard: F2, the text in place of the
// value, Enter. Refused, the editor stays open with the page's message.
async function typeInto(row, column, text) {
  await focusCell(row, column);
  await typeHere(text);
}

async function typeHere(text) {
  await page.keyboard.press('F2');
  await page.waitForSelector('.cell-editor');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.cell-editor')
    || document.querySelector('.cell-editor[aria-invalid=true]'));
  await settled();
}

const editedMark = (selector) => page.$eval(selector, (cell) => ({
  edited: cell.classList.contains('edited'),
  sign: getComputedStyle(cell, '::before').content,
  outline: getComputedStyle(cell).outlineStyle,
}));

test('cells edited in the grid, then "Download the edited table": the bytes of table.json edited by hand and --pack', async () => {
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  const column = (key) => keysOf(table).indexOf(key);
  await typeInto(0, column('cue_id'), '65535');
  await typeInto(1, column('sample_count'), '18446744073709551615');
  await typeInto(2, column('volume'), '0.10');
  await typeInto(1, column('name'), 'menü\\ttab');
  assert.equal(await page.textContent(`#cell-1-${column('sample_count')}`), '18446744073709551615');
  assert.equal(await page.textContent(`#cell-2-${column('volume')}`), '0.1');
  assert.equal(await page.textContent(`#cell-1-${column('name')}`), 'menü\\ttab');
  assert.deepEqual(await editedMark(`#cell-0-${column('cue_id')}`), { edited: true, sign: '"✎ "', outline: 'dashed' });
  assert.equal((await editedMark(`#cell-0-${column('name')}`)).edited, false);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const colors = await page.$eval(`#cell-0-${column('cue_id')}`, (cell) => {
      const style = getComputedStyle(cell);
      return { text: style.color, background: style.backgroundColor, mark: getComputedStyle(cell, '::before').color };
    });
    assert.ok(contrast(colors.text, colors.background) >= 4.5, `${scheme}: ${JSON.stringify(colors)}`);
    assert.ok(contrast(colors.mark, colors.background) >= 3, `${scheme}: ${JSON.stringify(colors)}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  // A data cell's bytes from a file, chosen with the cell's file input.
  const newBytes = Buffer.from('new bytes of a cell, from a file');
  await focusCell(1, column('tracks'));
  await page.keyboard.press('F2');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'replace-bytes');
  assert.equal(await page.$eval('#replace-bytes', (input) => input.labels[0].textContent), 'Replace the bytes from a file');
  await page.setInputFiles('#replace-bytes', { name: 'new.bin', mimeType: 'application/octet-stream', buffer: newBytes });
  await settled();
  assert.equal(await page.textContent(`#cell-1-${column('tracks')}`), `${newBytes.length} bytes · 6e 65 77 20 62 79 74 65 …`);
  // A cell of the nested table, which the table's download takes along.
  await focusCell(0, column('tracks'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'Tracks');
  await settled();
  await typeInto(1, 1, '7');
  await page.click('#tree > li > button');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'SoundBank');
  await settled();
  assert.equal(await page.textContent('#edit-count'), '6 edits (1 in tables opened from its cells)');
  const tree = await page.$$eval('#tree .tree-edits', (marks) => marks.map((mark) => mark.textContent));
  assert.deepEqual(tree, [' ✎ 5 edited, 1 in tables opened from its cells', ' ✎ 1 edited']);
  const expected = packedByHand(soundbank, ['0'], (text, dir) => {
    fs.writeFileSync(path.join(dir, 'SoundBank/1/tracks.bin'), newBytes);
    let edited = replaced(text, '"cue_id":100,', '"cue_id":65535,');
    edited = replaced(edited, '"sample_count":2646000,', '"sample_count":18446744073709551615,');
    edited = replaced(edited, '"volume":1.0,', '"volume":0.1,');
    edited = replaced(edited, '"name":"menu_loop"', '"name":"menü\\ttab"');
    return replaced(edited, '"channel":1,', '"channel":7,');
  });
  // Leaving the page with edits not downloaded asks first; once downloaded, not.
  assert.equal(await leavingAsks(), true);
  assert.deepEqual(await downloadFrom('#download-edited'), expected);
  assert.equal(await leavingAsks(), false);
  // A table at the start of its file, all of it: no file to patch but the table.
  assert.ok(await page.isHidden('#download-patched'));
});

const cellFacts = () => page.$$eval('#cell-facts > *', (items) => items.map((item) => item.textContent));
// The fact after the term, in the cell's panel.
const fact = (facts, term) => (facts.includes(term) ? facts[facts.indexOf(term) + 1] : undefined);

test('an edit shows in the cell\'s panel at once, and undone, the value before it', async () => {
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  const column = (key) => keysOf(table).indexOf(key);
  const before = String(number(table.rows[0].cue_id));
  await typeInto(0, column('cue_id'), '4242');
  let facts = await cellFacts();
  assert.equal(fact(facts, 'Value'), '4242', facts.join(' | '));
  assert.equal(fact(facts, 'Edited'), `4242, was ${before}`);
  await page.focus('#grid');
  await page.keyboard.press('Control+z');
  await settled();
  facts = await cellFacts();
  assert.equal(fact(facts, 'Value'), before, facts.join(' | '));
  assert.equal(fact(facts, 'Edited'), undefined);
  // A data cell's new bytes: their size and first bytes, no place in the file yet, and its download gives them.
  const newBytes = Buffer.from('bytes of the edit');
  await focusCell(1, column('tracks'));
  await page.setInputFiles('#replace-bytes', { name: 'new.bin', mimeType: 'application/octet-stream', buffer: newBytes });
  await settled();
  facts = await cellFacts();
  assert.equal(fact(facts, 'Size'), `${newBytes.length} bytes`, facts.join(' | '));
  assert.equal(fact(facts, 'Position in the file'), undefined);
  assert.ok(await page.isHidden('#open-nested'));
  assert.match(await page.textContent('#cell-hex'), /^00000000  62 79 74 65 73 20 6f 66/);
  assert.deepEqual(await downloadFrom('#download-cell'), newBytes);
  await page.click('#drop-bytes');
  await settled();
  assert.equal(fact(await cellFacts(), 'Size'), '0 bytes');
  assert.ok(await page.isHidden('#cell-hex'));
});

test('a nested table\'s edit marks each table that holds it in the tree', async () => {
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  await focusCell(0, keysOf(table).indexOf('tracks'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'Tracks');
  await settled();
  await typeInto(1, 1, '9');
  const marks = () => page.$$eval('#tree button', (buttons) => buttons.map((b) => b.querySelector('.tree-edits')?.textContent ?? ''));
  assert.deepEqual(await marks(), [' ✎ 1 in tables opened from its cells', ' ✎ 1 edited']);
  await page.focus('#grid');
  await page.keyboard.press('Control+z');
  await settled();
  assert.deepEqual(await marks(), ['', '']);
});

test('a table of one row reads "1 row", and Go to row brings the row into the window', async () => {
  const one = path.join(scratch, 'bench_1.utf');
  execFileSync(makeTable, ['1', one]);
  await openFile(one);
  assert.match(await page.textContent('#tree [aria-current=true]'), / · 1 row at 0x00000000$/);
  assert.equal(await page.textContent('#view-count'), '1 row.');
  const file = path.join(scratch, 'bench_300.utf');
  execFileSync(makeTable, ['300', file]);
  await openFile(file);
  // The page at its top, where the form is; the grid's rows run below the window's end.
  await page.evaluate(() => window.scrollTo(0, 0));
  const inWindow = (row) => page.$eval(`#cell-${row}-0`, (cell) => {
    const box = cell.getBoundingClientRect();
    const grid = document.getElementById('grid').getBoundingClientRect();
    return box.top >= grid.top && box.bottom <= grid.bottom + 1 && box.top >= 0 && box.bottom <= window.innerHeight + 1;
  });
  for (const row of [250, 3, 299]) {
    await page.fill('#goto-row', String(row));
    await page.press('#goto-row', 'Enter');
    await settled();
    assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), `cell-${row}-0`);
    assert.ok(await inWindow(row), `row ${row} out of the window`);
    await page.evaluate(() => window.scrollTo(0, 0));
  }
  await page.fill('#goto-row', '');
});

test('a value out of its type\'s range is refused in place, and undo takes edits back in turn', async () => {
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  const priority = keysOf(table).indexOf('priority');
  const total = keysOf(table).indexOf('sample_count');
  const cases = [[priority, '256', 'Not taken: out of range for its type (0 to 255)'],
    [total, '18446744073709551616', 'Not taken: out of range for its type (0 to 18446744073709551615)'],
    [priority, 'twelve', 'Not taken: must be a number (0 to 255)']];
  for (const [column, text, message] of cases) {
    await typeInto(0, column, text);
    assert.equal(await page.getAttribute('.cell-editor', 'aria-invalid'), 'true');
    assert.equal(await page.getAttribute('.cell-editor', 'aria-label'), `New value of row 0, column ${keysOf(table)[column]}`);
    assert.equal(await page.getAttribute('#edit-message', 'role'), 'alert');
    assert.equal(await page.textContent('#edit-message'), message);
    assert.equal(await page.inputValue('.cell-editor'), text);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.cell-editor', { state: 'detached' });
    assert.equal(await page.textContent(`#cell-0-${column}`), table.rows[0][keysOf(table)[column]].text);
  }
  assert.equal(await page.textContent('#edit-count'), 'No edits');
  assert.ok(await page.isDisabled('#undo-edit'));
  await typeInto(0, priority, '7');
  await typeInto(0, priority, '9');
  await typeInto(1, total, '1');
  assert.equal(await page.textContent('#edit-count'), '2 edits');
  await page.focus('#grid');
  await page.keyboard.press('Control+z');
  await settled();
  assert.equal(await page.textContent(`#cell-1-${total}`), table.rows[1].sample_count.text);
  await page.click('#undo-edit');
  await settled();
  assert.equal(await page.textContent(`#cell-0-${priority}`), '7');
  await page.focus('#grid');
  await page.keyboard.press('Control+z');
  await settled();
  assert.equal(await page.textContent(`#cell-0-${priority}`), table.rows[0].priority.text);
  assert.equal((await editedMark(`#cell-0-${priority}`)).edited, false);
  assert.equal(await page.textContent('#edit-count'), 'No edits');
  assert.ok(await page.isDisabled('#undo-edit'));
  // By mouse: a double click edits, and one on another cell moves the one editor there.
  await page.dblclick(`#cell-1-${priority}`);
  assert.equal(await page.getAttribute('.cell-editor', 'aria-label'), 'New value of row 1, column priority');
  await page.dblclick(`#cell-2-${total}`);
  assert.deepEqual(await page.$$eval('.cell-editor', (inputs) => inputs.map((input) => input.getAttribute('aria-label'))),
    ['New value of row 2, column sample_count']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.cell-editor', { state: 'detached' });
});

test('a text typed with \\u escapes: a pair of surrogates is its one character, and one alone is the packer\'s to refuse', async () => {
  await openFile(soundbank);
  const name = keysOf(nativeDoc([soundbank])).indexOf('name');
  for (const [typed, reason] of [['\\ud800', 'surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF'],
    ['a\\ud83d\\u0041', 'surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF'],
    ['\\udc00\\xff', 'surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF']]) {
    await typeInto(0, name, typed);
    assert.equal(await page.getAttribute('.cell-editor', 'aria-invalid'), 'true', typed);
    const message = await page.textContent('#edit-message');
    assert.ok(message.startsWith('Not taken: ') && message.includes(reason), `${typed}: ${message}`);
    assert.doesNotMatch(message, /\/work|table\.json|rowgrid:/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.cell-editor', { state: 'detached' });
  }
  await typeInto(0, name, 'smile \\ud83d\\ude00 \\uD83D\\uDE00!');
  assert.equal(await page.textContent(`#cell-0-${name}`), 'smile \u{1f600} \u{1f600}!');
  const expected = packedByHand(soundbank, ['0'], (text) => replaced(text, '"name":"button_click"', '"name":"smile \u{1f600} \u{1f600}!"'));
  assert.deepEqual(await downloadFrom('#download-edited'), expected);
});

test('a table in a container, edited: the patched file has it at its offset and every other byte as it was', async () => {
  const bank = fs.readFileSync(soundbank);
  const items = fs.readFileSync(sampleFiles().find((file) => file.endsWith('items.utf')));
  const head = Buffer.from('a container of no format that rowlens knows: ');
  const container = Buffer.concat([head, bank, Buffer.alloc(11, 0xcc), items, Buffer.from('tail')]);
  const file = path.join(scratch, 'container.bin');
  fs.writeFileSync(file, container);
  const offset = head.length;
  const extent = bank.length;
  await openFile(file);
  await page.click('#tree > li:nth-child(1) > button');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'SoundBank');
  await settled();
  const table = nativeDoc([file, String(offset)]);
  await typeInto(2, keysOf(table).indexOf('cue_id'), '4242');
  await focusCell(1, keysOf(table).indexOf('tracks'));
  await page.click('#drop-bytes');
  await settled();
  assert.equal(await page.textContent(`#cell-1-${keysOf(table).indexOf('tracks')}`), 'empty');
  const patched = await downloadFrom('#download-patched');
  assert.equal(patched.length, container.length);
  assert.ok(patched.subarray(0, offset).equals(container.subarray(0, offset)));
  assert.ok(patched.subarray(offset + extent).equals(container.subarray(offset + extent)));
  // The dropped cell's 16 bytes are gone: the table is shorter, and the rest of its extent zero.
  const expected = packedByHand(file, [String(offset), true], (text) => replaced(
    replaced(text, '"cue_id":102,', '"cue_id":4242,'), /"tracks":\{"offset":122,"size":16,[^}]*\}/.exec(text)[0],
    '"tracks":{"offset":0,"size":0}'));
  assert.deepEqual(patched, expected);
  assert.ok(patched.subarray(offset + extent - 16, offset + extent).equals(Buffer.alloc(16)));
  // A table that outgrows its extent is refused, with both sizes.
  await typeInto(0, keysOf(table).indexOf('name'), 'a name far longer than the old one, which the extent cannot hold');
  await page.click('#download-patched');
  await page.waitForSelector('#problem:not([hidden])');
  const report = await page.textContent('#report');
  const sizes = /does not fit the ([0-9]+) bytes of the table at 0x([0-9a-f]+) \(its table size \+ 8\): it takes ([0-9]+) bytes/;
  const shown = sizes.exec(report);
  assert.ok(shown, report);
  assert.equal(Number(shown[1]), extent);
  assert.equal(parseInt(shown[2], 16), offset);
  const refused = packedByHand(file, [String(offset), true], (text) => replaced(replaced(replaced(text,
    '"cue_id":102,', '"cue_id":4242,'), /"tracks":\{"offset":122,"size":16,[^}]*\}/.exec(text)[0], '"tracks":{"offset":0,"size":0}'),
  '"name":"button_click"', '"name":"a name far longer than the old one, which the extent cannot hold"'));
  assert.equal(shown[3], sizes.exec(refused.report)[3]);
  assert.ok(Number(shown[3]) > extent);
  assert.match(report, /^rowgrid:[0-9]+:pack_utf: container\.bin: the table of /);
  // Named as the user knows it: the file and the table, not the worker's scratch files in memory.
  assert.doesNotMatch(report, /\/work|table\.json|\bcopy\b/);
});

// Items at 0x100 and 0x200 of a container of 1 MiB; its name is the file's.
function itemsContainer(name) {
  const items = fs.readFileSync(sampleFiles().find((file) => file.endsWith('items.utf')));
  const container = Buffer.alloc(1 << 20, 0xcc);
  items.copy(container, 0x100);
  items.copy(container, 0x200);
  const file = path.join(scratch, name);
  fs.writeFileSync(file, container);
  return { file, container, extent: items.length };
}

async function editFirstItems(text) {
  await page.click('#tree > li:nth-child(1) > button');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'Items');
  await settled();
  await typeInto(1, 1, text);
  assert.equal(await page.textContent('#cell-1-1'), text);
}

test('a patched download of a file changed on disk since it was opened: refused, nothing saved, the edits kept', async () => {
  const cases = [
    ['a byte changed, its time moved on', (file, size) => {
      const handle = fs.openSync(file, 'r+');
      fs.writeSync(handle, Buffer.from([0x11]), 0, 1, size - 1);
      fs.closeSync(handle);
      const later = new Date(Date.now() + 5000);
      fs.utimesSync(file, later, later);
    }],
    ['cut short', (file) => fs.truncateSync(file, 0x300)],
  ];
  for (const [what, change] of cases) {
    const { file, container } = itemsContainer('changed.bin');
    await openFile(file);
    await editFirstItems('zweite');
    change(file, container.length);
    let downloads = 0;
    const counted = () => { downloads += 1; };
    page.on('download', counted);
    await page.click('#download-patched');
    await page.waitForSelector('#problem:not([hidden])');
    await settled();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    page.off('download', counted);
    assert.equal(downloads, 0, what);
    assert.equal(await page.textContent('#problem-title'), 'changed.bin changed on disk after it was opened', what);
    assert.match(await page.textContent('#report'), /no longer reads changed\.bin as it was chosen .*The edits are kept/, what);
    assert.equal(await page.textContent('#status'), 'changed.bin: not written back. Nothing was downloaded.', what);
    assert.equal(await leavingAsks(), true, what);
    assert.equal(await page.textContent('#edit-count'), '1 edit', what);
  }
  // Chosen again as it is now: its download is the file with the table in its place.
  const { file, container, extent } = itemsContainer('changed.bin');
  await openFile(file);
  await editFirstItems('zweite');
  const patched = await downloadFrom('#download-patched');
  assert.ok(patched.subarray(0, 0x100).equals(container.subarray(0, 0x100)));
  assert.ok(patched.subarray(0x100 + extent).equals(container.subarray(0x100 + extent)));
  assert.deepEqual(patched, packedByHand(file, ['256', true], (text) => replaced(text, '"label":"second"', '"label":"zweite"')));
  assert.match(await page.textContent('#status'), /^changed\.bin: Items written back at 0x00000100 \(256\), within its 82 bytes; handed to the browser/);
  assert.equal(await leavingAsks(), false);
});

test('another file, or a table at an offset, with edits not downloaded: the page asks first', async () => {
  const { file } = itemsContainer('asking.bin');
  await openFile(file);
  await editFirstItems('zweite');
  dialogs.length = 0;
  dialogAnswer = false;
  try {
    // Declined: the file stays, with its edit.
    await page.setInputFiles('#file-input', soundbank);
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('kept open'));
    assert.deepEqual(dialogs, [{ type: 'confirm', message: '1 edit was not downloaded. Open soundbank.utf? The edits of asking.bin are then dropped.' }]);
    assert.equal(await page.textContent('#table-title'), 'Items');
    assert.equal(await page.textContent('#cell-1-1'), 'zweite');
    assert.equal(await page.textContent('#edit-count'), '1 edit');
    // A table at an offset that the tree does not hold yet: asked, declined.
    await page.fill('#offset-input', '0x10');
    await page.press('#offset-input', 'Enter');
    await settled();
    assert.equal(dialogs.length, 2);
    assert.match(dialogs[1].message, /^1 edit was not downloaded\. Open the table at 0x00000010\? /);
    assert.equal(await page.textContent('#status'), 'asking.bin: the table at 0x00000010 not opened.');
    assert.ok(await page.isHidden('#problem'));
    // One that it holds opens without a question.
    await page.fill('#offset-input', '0x200');
    await page.press('#offset-input', 'Enter');
    await settled();
    assert.equal(dialogs.length, 2);
    assert.match(await page.textContent('#tree [aria-current=true]'), /at 0x00000200$/);
  } finally {
    dialogAnswer = true;
  }
  // Accepted: the other file opens, and nothing is left to ask about.
  await openFile(soundbank);
  assert.equal(dialogs.length, 3);
  assert.equal(await page.textContent('#table-title'), 'SoundBank');
  assert.equal(await leavingAsks(), false);
  // Once downloaded, another file opens without a question.
  await typeInto(0, keysOf(nativeDoc([soundbank])).indexOf('cue_id'), '4242');
  await downloadFrom('#download-edited');
  await openFile(file);
  assert.equal(dialogs.length, 3);
});

test('a text of 50 MB: its first characters in the grid and the cell\'s facts with its length, and no editor for it', async () => {
  const work = path.join(scratch, 'long_text');
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  // A character of two UTF-16 units across the grid's cut, which takes it whole or not at all.
  const long = `${'S'.repeat(199)}\u{1f600}${'S'.repeat(50000000)}`;
  fs.writeFileSync(path.join(work, 'table.json'), JSON.stringify({
    name: 'Long', columns: [{ name: 's', type: 0x5a }, { name: 'n', type: 0x50 }],
    // A long text that is not UTF-8, shown and typed as its bytes.
    rows: [{ s: long, n: 1 }, { s: { bytes: `ff${'53'.repeat(1000000)}` }, n: 2 }, { s: 'short', n: 3 }],
  }));
  const file = path.join(work, 'long.utf');
  execFileSync(native, ['--pack', work, file], { stdio: 'ignore' });
  await openFile(file, 120000);
  const bytes = Buffer.byteLength(long);
  const blocked = await page.evaluate(() => new Promise((resolve) => {
    const started = performance.now();
    document.getElementById('cell-0-0').click();
    setTimeout(() => resolve(performance.now() - started), 0);
  }));
  await settled();
  assert.equal(await page.textContent('#cell-0-0'), `${'S'.repeat(199)} … (${bytes} bytes in all)`);
  const value = await page.$eval('#cell-facts', (facts) => [...facts.children].find((term) => term.textContent === 'Value').nextSibling.textContent);
  assert.equal(value, `${long.slice(0, 4000)} … (${bytes} bytes in all)`);
  const editing = await page.evaluate(() => new Promise((resolve) => {
    const started = performance.now();
    document.getElementById('grid').dispatchEvent(new KeyboardEvent('keydown', { key: 'F2', bubbles: true }));
    setTimeout(() => resolve(performance.now() - started), 0);
  }));
  console.log(`figure: a text of ${bytes} bytes: choosing its cell kept the page ${blocked.toFixed(0)} ms, F2 on it ${editing.toFixed(0)} ms`);
  assert.ok(blocked < 1000 && editing < 1000, `${blocked} ms, ${editing} ms`);
  assert.equal(await page.$('.cell-editor'), null);
  assert.equal(await page.textContent('#edit-message'), `This text is ${long.length} characters long; the grid edits texts of up to 100000. ` +
    'For a longer one, use rowlens --extract DIR FILE OFFSET, edit its text in DIR/table.json, and rowlens --pack DIR FILE [OFFSET].');
  await focusCell(1, 0);
  assert.equal(await page.textContent('#cell-1-0'), `bytes ff${' 53'.repeat(65)} … (1000001 bytes in all)`);
  await page.keyboard.press('F2');
  assert.equal(await page.$('.cell-editor'), null);
  assert.match(await page.textContent('#edit-message'), /^This text is 1000001 bytes long; /);
  // A short text takes the editor, but not a text past the limit typed into it.
  await focusCell(2, 0);
  await page.keyboard.press('F2');
  await page.fill('.cell-editor', 'x'.repeat(100001));
  await page.keyboard.press('Enter');
  await page.waitForSelector('.cell-editor[aria-invalid=true]');
  assert.match(await page.textContent('#edit-message'), /^Not taken: This text is 100001 characters long; the grid edits texts of up to 100000\./);
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#edit-count'), 'No edits');
  fs.rmSync(work, { recursive: true, force: true });
});

// WCAG's contrast ratio of two sRGB colours.
function contrast(first, second) {
  const luminance = (color) => {
    const [r, g, b] = color.match(/[0-9.]+/g).slice(0, 3).map((c) => {
      const s = Number(c) / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

test('every control has a name, and both colour schemes keep text readable', async () => {
  await openFile(soundbank);
  await focusCell(0, keysOf(nativeDoc([soundbank])).indexOf('tracks'));
  const unnamed = await page.$$eval('button, input, select, [role=grid], [tabindex]', (controls) => controls
    .filter((control) => control.offsetParent !== null)
    .filter((control) => !(control.labels?.length || control.getAttribute('aria-label')
      || control.getAttribute('aria-labelledby') || control.textContent.trim()))
    .map((control) => control.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, []);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const colors = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        background: style('body').backgroundColor,
        text: style('body').color,
        muted: style('#status').color,
        bar: style('.bar').backgroundColor,
        button: [style('#download-json').color, style('#download-json').backgroundColor],
        head: [style('#grid-head-row .sort').color, style('#grid-head-row').backgroundColor],
        count: style('#view-count').color,
      };
    });
    assert.ok(contrast(colors.text, colors.background) >= 7, `${scheme}: ${JSON.stringify(colors)}`);
    assert.ok(contrast(colors.muted, colors.bar) >= 4.5, `${scheme}: ${JSON.stringify(colors)}`);
    assert.ok(contrast(...colors.button) >= 4.5, `${scheme}: ${JSON.stringify(colors)}`);
    assert.ok(contrast(...colors.head) >= 7, `${scheme}: ${JSON.stringify(colors)}`);
    assert.ok(contrast(colors.count, colors.background) >= 4.5, `${scheme}: ${JSON.stringify(colors)}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

test('the 1M-row table opens and scrolls (figures, not limits)', async () => {
  const file = path.join(scratch, 'bench_1000000.utf');
  if (!fs.existsSync(file)) execFileSync(makeTable, ['1000000', file]);
  const started = Date.now();
  await openFile(file);
  const wall = Date.now() - started;
  assert.equal(await page.getAttribute('body', 'data-state'), 'ready');
  const measured = Number(await page.getAttribute('body', 'data-open-ms'));
  console.log(`figure: 1M-row table (${fs.statSync(file).size} bytes) opened in ${measured.toFixed(0)} ms in the page,` +
    ` ${wall} ms from the file input to the grid (target under 2000 ms)`);
  // Each jump lands on rows not read yet: one call into the library, then a frame.
  const frames = await page.evaluate(async () => {
    const grid = document.getElementById('grid');
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const times = [];
    await frame();
    let last = performance.now();
    for (let step = 0; step < 200; step += 1) {
      grid.scrollTop = (step * 7919 * 41) % (grid.scrollHeight - grid.clientHeight);
      await frame();
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { median: times[100], worst: times[199], waiting: Number(document.body.dataset.busy ?? 0) };
  });
  console.log(`figure: 200 jumps to rows not read yet, one a frame: frames of median ${frames.median.toFixed(1)} ms,` +
    ` worst ${frames.worst.toFixed(1)} ms (smooth at 60 Hz: 16.7 ms); calls still waiting after the last: ${frames.waiting}`);
  await page.focus('#grid');
  await page.keyboard.press('Control+End');
  await settled();
  const last = nativeDoc(['--rows', '999999:1', file]);
  await checkGrid(last, fs.readFileSync(file), 999999);
  // Go to a row by keyboard; the place goes into the URL, and a reload returns there.
  await page.focus('#goto-row');
  await page.keyboard.type('654321');
  await page.keyboard.press('Enter');
  await settled();
  await checkGrid(nativeDoc(['--rows', '654321:1', file]), fs.readFileSync(file), 654321);
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), 'cell-654321-0');
  assert.match(page.url(), /#table=0x00000000&row=654321&column=0$/);
  await page.reload();
  await page.waitForSelector('body[data-state=idle]');
  await openFile(file);
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), 'cell-654321-0');
  // The whole table sorted by its texts, then filtered, in the worker; the frames meanwhile.
  const during = (start, done) => page.evaluate(async ([startScript, doneText]) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const times = [];
    const started = performance.now();
    new Function(startScript)();
    let last = started;
    while (!document.getElementById('view-count').textContent.includes(doneText)) {
      await frame();
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { took: performance.now() - started, median: times[times.length >> 1], worst: times[times.length - 1] };
  }, [start, done]);
  const label = keysOf(last).indexOf('label');
  const sorted = await during(`document.querySelector('#grid-head-row [data-head="${label}"] .sort').click()`, 'sorted by label');
  console.log(`figure: 1M rows sorted by their texts in the worker: ${sorted.took.toFixed(0)} ms to the grid;` +
    ` frames meanwhile of median ${sorted.median.toFixed(1)} ms, worst ${sorted.worst.toFixed(1)} ms`);
  await settled();
  const labels = await page.$$eval(`#grid-canvas .grid-row:not([hidden])`, (rows, column) => rows
    .sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position))
    .map((row) => row.children[column + 1].textContent), label);
  assert.ok(labels.length > 10);
  labels.slice(1).forEach((text, at) => assert.ok(Buffer.compare(Buffer.from(labels[at]), Buffer.from(text)) <= 0, labels.join()));
  const filtered = await during(`const input = document.getElementById('filter-input'); input.value = 'river';
    input.dispatchEvent(new Event('input'));`, 'match');
  console.log(`figure: 1M rows filtered for a text in any column, sorted: ${filtered.took.toFixed(0)} ms to the grid` +
    ` (300 ms of it the typing pause); frames meanwhile of median ${filtered.median.toFixed(1)} ms, worst ${filtered.worst.toFixed(1)} ms;` +
    ` ${await page.textContent('#view-count')}`);
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('body[data-state=idle]');
});

test('the 1M-row table with its last row edited packs in the page as --pack packs it (its time a figure)', async () => {
  const file = path.join(scratch, 'bench_1000000.utf');
  await openFile(file);
  const last = nativeDoc(['--rows', '999999:1', file]);
  const total = keysOf(last).indexOf('total');
  await page.focus('#grid');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Home');
  for (let column = 0; column < total; column += 1) await page.keyboard.press('ArrowRight');
  await settled();
  assert.equal(await page.getAttribute('#grid', 'aria-activedescendant'), `cell-999999-${total}`);
  await typeHere('18446744073709551615');
  const started = Date.now();
  const packed = await downloadFrom('#download-edited');
  console.log(`figure: the 1M-row table (${fs.statSync(file).size} bytes) packed with one edit in ${Date.now() - started} ms in the page`);
  const old = `"total":${last.rows[0].total.text},`;
  const expected = packedByHand(file, ['0'], (text) => {
    const at = text.lastIndexOf(old);
    return `${text.slice(0, at)}"total":18446744073709551615,${text.slice(at + old.length)}`;
  });
  assert.ok(packed.equals(expected));
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('body[data-state=idle]');
});

test('a table past the page\'s packing limit is refused at once, with its size and the tool\'s steps', async () => {
  const file = path.join(scratch, 'bench_1800000.utf');
  execFileSync(makeTable, ['1800000', file]);
  const size = fs.statSync(file).size;
  assert.ok(size > 64 * 2 ** 20);
  await openFile(file);
  await typeInto(0, 0, '1');
  await page.click('#download-edited');
  await page.waitForSelector('#problem:not([hidden])');
  assert.equal(await page.textContent('#problem-title'), 'The table is too large to pack in the page');
  assert.match(await page.textContent('#report'), new RegExp(`^Bench takes ${size} bytes; the page packs tables of up to ${64 * 2 ** 20} bytes\\. .*rowlens --extract DIR FILE OFFSET`));
  assert.equal(await page.getAttribute('body', 'data-busy'), null);
  fs.rmSync(file);
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('body[data-state=idle]');
});

test('the page asks nothing of any host but its own', async () => {
  assert.ok(requests.length > 0);
  for (const url of requests) assert.ok(url.startsWith(origin) || url.startsWith('blob:'), url);
});

test('screenshot of samples/soundbank.utf for the README', async () => {
  await page.setViewportSize({ width: 1720, height: 900 });
  await openFile(soundbank);
  const table = nativeDoc([soundbank]);
  const column = keysOf(table).indexOf('tracks');
  await focusCell(0, column);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('table-title').textContent === 'Tracks');
  await page.click('#tree > li > button');
  await focusCell(1, column);
  // An edit made, marked, and the next one being typed.
  await typeInto(0, keysOf(table).indexOf('volume'), '0.5');
  await focusCell(2, keysOf(table).indexOf('name'));
  await page.keyboard.press('F2');
  await page.keyboard.type('error_buzz');
  // Under the build folder: refreshing the README's picture is a step of its own.
  await page.screenshot({ path: path.join(scratch, 'viewer-soundbank.png'), fullPage: true });
  await page.keyboard.press('Escape');
});
