// The WebAssembly module under node, held against the native tool built from
// the same sources: the same JSON to the byte, the same reports, and no
// memory kept after a report.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { environment, loadModule, nativeJson, packedByHand, replaced, sampleFiles } from './support.mjs';

const { native, makeTable, scratch } = environment();
const viewer = await loadModule();
fs.mkdirSync(scratch, { recursive: true });

// The bench's generator gives every per-row type, nested tables and cells of
// bytes that hold none; 2500 rows keep the run short.
const benchTable = path.join(scratch, 'bench_2500.utf');
execFileSync(makeTable, ['2500', benchTable]);
const files = [...sampleFiles(), benchTable];

function openBytes(bytes) {
  const opened = viewer.open(bytes);
  assert.ok(opened.ok, opened.report);
}

function runNative(args) {
  const run = spawnSync(native, args, { maxBuffer: 1 << 30 });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr.toString() };
}

test('the JSON of every table is the native tool\'s, byte for byte', () => {
  for (const file of files) {
    openBytes(fs.readFileSync(file));
    const answer = viewer.tableJson(0);
    assert.ok(answer.ok, `${file}: ${answer.report}`);
    assert.equal(answer.text, nativeJson([file]).toString(), file);
  }
});

test('a table of 200,000 rows, a float in each, is the native tool\'s JSON to the byte', () => {
  // The float text comes from emscripten_compat.h here and from the C++ library natively.
  const file = path.join(scratch, 'bench_200000.utf');
  execFileSync(makeTable, ['200000', file]);
  openBytes(fs.readFileSync(file));
  const answer = viewer.tableJson(0, true);
  assert.ok(answer.ok, answer.report);
  assert.ok(Buffer.from(answer.bytes).equals(nativeJson([file])));
});

test('row ranges are the native tool\'s, also past the last row', () => {
  openBytes(fs.readFileSync(benchTable));
  const cases = [[0, 0], [0, 1], [6, 3], [1007, 1], [1499, 2], [2400, 200], [2499, 1], [2500, 5]];
  for (const [first, count] of cases) {
    const answer = viewer.rowsJson(0, first, count);
    assert.ok(answer.ok, answer.report);
    assert.equal(answer.text, nativeJson(['--rows', `${first}:${count}`, benchTable]).toString(), `${first}:${count}`);
  }
});

test('a table inside a data cell reads at its own offset as the native tool reads it', () => {
  const file = sampleFiles().find((name) => name.endsWith('soundbank.utf'));
  openBytes(fs.readFileSync(file));
  const whole = JSON.parse(viewer.tableJson(0).text);
  const nested = whole.rows.map((row) => row.tracks.table).filter(Boolean);
  assert.ok(nested.length > 0);
  for (const table of nested) {
    const answer = viewer.tableJson(table.offset);
    assert.equal(answer.text, nativeJson([file, String(table.offset)]).toString());
  }
});

// Every sample cut short at every length: each read either gives the native
// tool's JSON or the report that the tool writes on standard error.
function cutsAgree() {
  let reports = 0;
  for (const file of sampleFiles()) {
    const bytes = fs.readFileSync(file);
    for (let length = 0; length < bytes.length; length += 1) {
      const cut = bytes.subarray(0, length);
      const cutFile = path.join(scratch, 'cut.utf');
      fs.writeFileSync(cutFile, cut);
      openBytes(cut);
      const answer = viewer.tableJson(0);
      const expected = runNative(['--json', cutFile]);
      if (expected.status === 0) {
        assert.ok(answer.ok, `${file} cut at ${length}: ${answer.report}`);
        assert.equal(answer.text, expected.stdout.toString(), `${file} cut at ${length}`);
      } else {
        assert.equal(expected.status, 1);
        assert.ok(!answer.ok, `${file} cut at ${length} read whole`);
        assert.equal(answer.report, expected.stderr.replace(/\n$/, ''), `${file} cut at ${length}`);
        assert.match(answer.report, /^[a-z_]+:[0-9]+:[a-z_0-9]+:/);
        reports += 1;
      }
    }
  }
  return reports;
}

test('a table cut short gives the native report, and the module goes on', () => {
  assert.ok(cutsAgree() > 100);
  openBytes(fs.readFileSync(sampleFiles()[0]));
  assert.ok(viewer.tableJson(0).ok);
});

test('reports keep no memory: a thousand more leave the heap as it was', () => {
  const cut = fs.readFileSync(benchTable).subarray(0, 5000);
  openBytes(cut);
  const failOnce = () => assert.ok(!viewer.tableJson(0).ok && !viewer.rowsJson(0, 0, 80).ok);
  for (let i = 0; i < 20; i += 1) failOnce();
  const before = viewer.heapInUse();
  for (let i = 0; i < 1000; i += 1) failOnce();
  assert.equal(viewer.heapInUse(), before);
});

test('a cell\'s bytes are the file\'s, and a read past the end is a report', () => {
  const bytes = fs.readFileSync(benchTable);
  openBytes(bytes);
  const answer = viewer.bytes(100, 300);
  assert.ok(answer.ok);
  assert.deepEqual(Buffer.from(answer.bytes), bytes.subarray(100, 400));
  const past = viewer.bytes(bytes.length - 4, 8);
  assert.ok(!past.ok);
  assert.match(past.report, /^util:[0-9]+:get_bytes(_seek)?:.*unexpected EOF$/);
});

test('the summary names the table and its rows as the JSON does', () => {
  for (const file of files) {
    openBytes(fs.readFileSync(file));
    const doc = JSON.parse(viewer.rowsJson(0, 0, 0).text);
    const summary = viewer.summary(0);
    assert.ok(summary.ok, summary.report);
    const lines = summary.text.split('\n');
    assert.equal(lines[0], `table: ${doc.name}`);
    assert.ok(lines.includes(`rows:               ${doc.row_count}`), summary.text);
    assert.ok(lines.includes(`columns:            ${doc.columns.length}`), summary.text);
  }
});

test('a file with tables further in: the scan finds what the native scan finds', () => {
  const [first, second] = sampleFiles().map((file) => fs.readFileSync(file));
  // A false magic, then the tables between bytes that are no table.
  const parts = [Buffer.from('junk @UTF and more junk..'), first, Buffer.alloc(13, 0xee), second, Buffer.from('tail')];
  const file = path.join(scratch, 'embedded.utf');
  fs.writeFileSync(file, Buffer.concat(parts));
  openBytes(fs.readFileSync(file));
  assert.equal(viewer.tableJson(0).text, 'null\n');
  const found = viewer.scan();
  assert.ok(found.ok, found.report);
  // The tool names the file in each object; the module has one file only.
  const listed = JSON.parse(execFileSync(native, ['--scan', '--json', file]).toString());
  assert.deepEqual(JSON.parse(found.text), listed.map(({ file: _, ...table }) => table));
  const starts = [parts[0].length, parts[0].length + first.length + 13];
  // Each table with the offset of the table that holds it, where one does.
  assert.deepEqual(found.tables, listed.map(({ offset, parent }) => ({ offset, parent })));
  assert.ok(found.tables.some(({ parent }) => starts.includes(parent)), JSON.stringify(found.tables));
  const offsets = found.tables.map(({ offset }) => offset);
  assert.deepEqual(offsets.filter((offset) => starts.includes(offset)), starts);
  for (const offset of offsets) {
    assert.equal(viewer.tableJson(offset).text, nativeJson([file, String(offset)]).toString());
  }
});

test('positions and counts that are none are reports', () => {
  assert.ok(!viewer.rowsJson(-1, 0, 1).ok);
  assert.ok(!viewer.rowsJson(0.5, 0, 1).ok);
  assert.ok(!viewer.bytes(0, 2 ** 33).ok);
});

test('the page\'s JSON reader keeps numbers as written and every key as a key', async () => {
  const { JsonNumber, parseJson } = await import(path.join(environment().site, 'json_text.js'));
  const doc = parseJson('{"__proto__": [18446744073709551615, 1.0, -0.0, 2.5e-7], "t": "\\u00e9\\n\\"\\\\", "n": null}');
  assert.equal(Object.getPrototypeOf(doc), null);
  assert.deepEqual(Object.keys(doc), ['__proto__', 't', 'n']);
  assert.deepEqual(doc.__proto__.map((value) => value instanceof JsonNumber && value.text),
    ['18446744073709551615', '1.0', '-0.0', '2.5e-7']);
  assert.equal(doc.t, 'é\n"\\');
  assert.equal(doc.n, null);
  for (const bad of ['{"a": 1', '[1,]', '{"a" 1}', '"\\x"', '01', '1 2']) assert.throws(() => parseJson(bad), SyntaxError, bad);
});

// ---- Editing: the packer's own checks and bytes -----------------------------

test('edits packed in the module are table.json edited by hand and --pack, byte for byte', () => {
  const file = sampleFiles().find((name) => name.endsWith('soundbank.utf'));
  openBytes(fs.readFileSync(file));
  const newBytes = Buffer.from('new bytes of a cell, from a file');
  const edits = [
    { path: [{ row: 0, key: 'cue_id' }], value: { json: '65535' } },
    { path: [{ row: 1, key: 'sample_count' }], value: { json: '18446744073709551615' } },
    { path: [{ row: 2, key: 'volume' }], value: { json: '0.1' } },
    { path: [{ row: 1, key: 'name' }], value: { json: '"menü\\ttab"' } },
    { path: [{ row: 0, key: 'tracks' }, { row: 1, key: 'channel' }], value: { json: '7' } },
    { path: [{ row: 1, key: 'tracks' }], value: { bytes: newBytes } },
    { path: [{ row: 2, key: 'tracks' }], value: { bytes: newBytes.subarray(4) } },
  ];
  const extent = fs.statSync(file).size;
  const packed = viewer.packEdited(0, extent, edits);
  assert.ok(packed.ok, packed.report);
  const expected = packedByHand(file, ['0'], (text, dir) => {
    fs.writeFileSync(path.join(dir, 'SoundBank/1/tracks.bin'), newBytes);
    fs.writeFileSync(path.join(dir, 'added.bin'), newBytes.subarray(4));
    let edited = replaced(text, '"cue_id":100,', '"cue_id":65535,');
    edited = replaced(edited, '"sample_count":2646000,', '"sample_count":18446744073709551615,');
    edited = replaced(edited, '"volume":1.0,', '"volume":0.1,');
    edited = replaced(edited, '"name":"menu_loop"', '"name":"menü\\ttab"');
    edited = replaced(edited, '"channel":1,', '"channel":7,');
    return replaced(edited, '"tracks":{"offset":0,"size":0}}', '"tracks":{"offset":0,"size":0,"file":"added.bin"}}');
  });
  assert.ok(Buffer.from(packed.bytes).equals(expected));
  // A dropped cell, which held a table.
  const dropped = viewer.packEdited(0, extent, [{ path: [{ row: 0, key: 'tracks' }], value: { drop: true } }]);
  assert.ok(dropped.ok, dropped.report);
  const byHand = packedByHand(file, ['0'], (text) => text.replace(/"tracks":\{"offset":0,"size":122,.*\}\}\}(,?)$/m,
    '"tracks":{"offset":0,"size":0}}$1'));
  assert.ok(Buffer.from(dropped.bytes).equals(byHand));
  // Nothing is left in memory's file system, and the file open stays open.
  assert.equal(viewer.module.FS.analyzePath('/work').exists, false);
  assert.ok(viewer.tableJson(0).ok);
});

test('a report of an edited table names the file, the table and their places, not the scratch files in memory', () => {
  const items = fs.readFileSync(sampleFiles().find((name) => name.endsWith('items.utf')));
  const container = Buffer.alloc(0x300, 0xcc);
  items.copy(container, 0x100);
  openBytes(container);
  const longer = [{ path: [{ row: 1, key: 'label' }], value: { json: JSON.stringify('x'.repeat(300)) } }];
  const names = { fileName: 'container.bin', tableName: 'Items', packedName: 'Items.utf' };
  const refused = viewer.packEdited(0x100, items.length, longer, { ...names, writeBack: true });
  assert.equal(refused.ok, false);
  assert.match(refused.report, /^rowgrid:[0-9]+:pack_utf: container\.bin: /);
  assert.match(refused.report, / the table at 0x100 /);
  assert.doesNotMatch(refused.report, /\/work|table\.json|0x0\b/);
  // Packed alone, it fits.
  assert.ok(viewer.packEdited(0x100, items.length, longer, names).ok);
});

test('a value typed for a column is the packer\'s to take or refuse, 64-bit integers exact', () => {
  const cases = [
    [0, '255', true, '255'], [0, '256', false, /out of range .*0 to 255/], [0, '-1', false, /out of range/],
    [1, '"200"', true, '200'], [2, '65536', false, /0 to 65535/], [3, '65535', true, '65535'],
    [4, '-2147483648', true, '-2147483648'], [4, '2147483648', false, /out of range/], [5, '-2147483649', false, /out of range/],
    [6, '18446744073709551615', true, '18446744073709551615'], [6, '18446744073709551616', false, /0 to 18446744073709551615/],
    [6, '9007199254740993', true, '9007199254740993'], [0, '1.5', false, /./], [2, '"twelve"', false, /./],
    [8, '0.1', true, '0.1'], [8, '1', true, '1.0'], [8, '1e39', false, /out of range for a single-precision float/],
    [8, '16777217', true, '16777216.0'], [8, '"-inf"', true, '"-inf"'], [8, '"infinity"', false, /a float must be/],
    [10, '"tab\\tand é"', true, '"tab\\tand é"'], [10, '{"bytes":"ff00"}', false, /./], [10, '{"bytes":"ff41"}', true, '{"bytes":"ff41"}'],
    [10, '"a\\u0000b"', false, /./], [10, '12', false, /a text must be/], [0, '12 34', false, /./],
    [10, '"\\ud83d\\ude00"', true, '"\u{1f600}"'], [10, '"\\ud800"', false, /surrogate U\+D800\.\.U\+DBFF must be followed by U\+DC00\.\.U\+DFFF/],
    [10, '"x\\udc00"', false, /surrogate U\+DC00\.\.U\+DFFF must follow U\+D800\.\.U\+DBFF/],
  ];
  for (const [code, json, ok, expected] of cases) {
    const answer = viewer.checkValue(code, json);
    assert.equal(answer.ok, ok, `${code} ${json}: ${answer.report}`);
    if (ok) assert.equal(answer.text, expected, `${code} ${json}`);
    else assert.match(answer.report, expected, `${code} ${json}`);
    assert.doesNotMatch(answer.report ?? '', /rowgrid:|\/work/);
  }
});

// A table of every kind of value, with ties, texts that differ in case or
// hold controls, and floats that are not finite, packed by the tool.
function mixedTable() {
  const work = path.join(scratch, 'mixed');
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const rows = [
    [3, 'beta', 1.5, '18446744073709551615'], [-7, 'Alpha', '-0.0', 2], [3, 'alpha', 'nan', 2],
    [0, 'line\nfeed', '-inf', 0], [-7, 'abc\u202edef', '0.0', 10], [12, '', 'inf', 9],
  ];
  const columns = [['id', 0x54], ['name', 0x5a], ['score', 0x58], ['big', 0x56], ['blob', 0x5b], ['note', 0x1a]];
  // -0.0 and 0.0 as numbers of the JSON text, not as JavaScript's.
  const text = JSON.stringify({
    name: 'Mixed', columns: columns.map(([name, type]) => ({ name, type })),
    rows: rows.map(([id, name, score, big]) => ({ id, name, score, big, blob: { size: 0 }, note: null })),
  }).replace(/"score":"(-?0\.0)"/g, '"score":$1');
  fs.writeFileSync(path.join(work, 'table.json'), text);
  const file = path.join(work, 'mixed.utf');
  execFileSync(native, ['--pack', work, file], { stdio: 'ignore' });
  return fs.readFileSync(file);
}

test('a view sorts rows stably by a column and keeps those whose cell, as the grid shows it, holds the query', () => {
  openBytes(mixedTable());
  const view = (sort, descending, column, query) => {
    const answer = viewer.view(0, sort, descending, column, query);
    assert.ok(answer.ok, answer.report);
    return [...answer.rows];
  };
  const cases = [
    // sort column, descending, filter column, query, the rows
    [0, false, -1, '', [1, 4, 3, 0, 2, 5]],
    [0, true, -1, '', [5, 0, 2, 3, 1, 4]],
    [1, false, -1, '', [5, 1, 4, 2, 0, 3]],          // by bytes: "" < "Alpha" < "abc…" < "alpha"
    [2, false, -1, '', [3, 1, 4, 0, 5, 2]],          // -inf, -0.0 = 0.0, 1.5, inf, nan
    [2, true, -1, '', [2, 5, 0, 1, 4, 3]],
    [3, false, -1, '', [3, 1, 2, 5, 4, 0]],          // 64-bit, the largest last
    [4, false, -1, '', [0, 1, 2, 3, 4, 5]],          // data cells, all empty
    [-1, false, -1, '', [0, 1, 2, 3, 4, 5]],
    [-1, false, -1, 'ALPHA', [1, 2]],
    [-1, false, -1, '\\u202e', [4]],                 // the bidi override as its escape
    [-1, false, -1, '\u202e', []],                   // never as itself
    [-1, false, -1, 'e\\nf', [3]],
    [-1, false, -1, '-0.0', [1]],
    [-1, false, -1, 'inf', [3, 5]],
    [-1, false, 5, 'undefined', [0, 1, 2, 3, 4, 5]],
    [-1, false, 1, 'undefined', []],
    [-1, false, 0, '3', [0, 2]],
    [-1, false, -1, '2', [1, 2, 4, 5]],              // "abc\\u202edef" holds a 2 as the grid shows it
    [-1, false, 4, '0', []],                         // data cells are not searched
    [0, true, 1, 'a', [0, 2, 1, 4]],
  ];
  for (const [sort, descending, column, query, rows] of cases) {
    assert.deepEqual(view(sort, descending, column, query), rows, `${sort} ${descending} ${column} ${query}`);
  }
  // A column that the table lacks sorts nothing; no table at the offset is a report.
  assert.deepEqual(view(99, false, -1, ''), [0, 1, 2, 3, 4, 5]);
  assert.ok(!viewer.view(1, 0, false, -1, '').ok);
});

test('a table of rows without a width that claims 4294967295 of them is refused, not walked', () => {
  const work = path.join(scratch, 'wide');
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(path.join(work, 'table.json'),
    JSON.stringify({ name: 'Wide', columns: [{ name: 'c', type: 0x32, value: 7 }], rows: [{ c: 7 }] }));
  const file = path.join(work, 'wide.utf');
  execFileSync(native, ['--pack', work, file], { stdio: 'ignore' });
  const bytes = fs.readFileSync(file);
  bytes.writeUInt32BE(0xffffffff, 28);  // the row count
  openBytes(bytes);
  const answer = viewer.view(0, 0, false, -1, '');
  assert.ok(!answer.ok);
  assert.match(answer.report, /^viewer:[0-9]+:begin_rows: a table of more than 33554432 rows is not sorted or filtered here$/);
  assert.ok(viewer.rowsJson(0, 4294967294, 1).ok);
});

// By the JSON form's values: numbers exactly, texts by their bytes, data cells by size.
function orderKey(value) {
  if (value instanceof JsonNumber) return /[.e]/.test(value.text) ? Number(value.text) : BigInt(value.text);
  if (typeof value === 'string') return Buffer.from(value, 'utf8');
  if (value !== null && 'bytes' in value) return Buffer.from(value.bytes, 'hex');
  if (value !== null && 'size' in value) return Number(value.size.text);
  return 0;
}
const compareKeys = (a, b) => (Buffer.isBuffer(a) ? Buffer.compare(a, b) : a < b ? -1 : a > b ? 1 : 0);
const { JsonNumber, parseJson } = await import(path.join(environment().site, 'json_text.js'));

test('on the bench table every column sorts as the JSON form\'s values do, and a bad row sorts last and matches nothing', () => {
  const file = path.join(scratch, 'bench_bad_row.utf');
  execFileSync(makeTable, ['600', file]);
  const table = parseJson(nativeJson([file]).toString());
  const keys = table.columns.map((column) => column.key ?? column.name);
  const bytes = fs.readFileSync(file);
  openBytes(bytes);
  for (const [column, key] of keys.entries()) {
    for (const descending of [false, true]) {
      const expected = table.rows.map((row, index) => ({ key: orderKey(row[key]), index }))
        .sort((a, b) => (descending ? compareKeys(b.key, a.key) : compareKeys(a.key, b.key)) || a.index - b.index)
        .map((each) => each.index);
      assert.deepEqual([...viewer.view(0, column, descending, -1, '').rows], expected, `${key} ${descending}`);
    }
  }
  const label = keys.indexOf('label');
  const river = table.rows.flatMap((row, index) => (row.label.toLowerCase().includes('river') ? [index] : []));
  assert.ok(river.length > 0 && river.length < 600);
  assert.deepEqual([...viewer.view(0, -1, false, label, 'RiVeR').rows], river);
  // Row 50's text offset points far past the string table.
  bytes.writeUInt32BE(0xfffffff0, 8 + Number(table.rows_offset.text) + 50 * Number(table.row_width.text) +
    Number(table.columns[label].row_offset.text));
  openBytes(bytes);
  const sorted = [...viewer.view(0, keys.indexOf('count'), false, -1, '').rows];
  assert.equal(sorted.length, 600);
  assert.equal(sorted[599], 50);
  assert.deepEqual(sorted.slice(0, 599), [...Array(600).keys()].filter((row) => row !== 50));
  assert.deepEqual([...viewer.view(0, -1, false, label, 'river').rows], river.filter((row) => row !== 50));
});
