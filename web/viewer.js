// The viewer page: opens a file with the library built to WebAssembly, in
// a worker (viewer_worker.js), and shows its tables. Every text from the
// file goes into the page as textContent, never as markup.
import { JsonNumber, parseJson, writeJson as jsonText } from './json_text.js';
import {
  cellEdit, editCounts, installEditing, markCell, mayLeaveEdits, resetEditing, showBar, showCellEdit, shownCell, startEdit,
} from './viewer_edit.js';
import {
  copySelection, gridColumns, gridKey, hasSelection, markSelection, noteSelection, positionOf,
  restoreView, revealRow, rowOf, showGridTable, shownRows, sortableHead, startGrid, viewFragment, viewFromFragment,
} from './viewer_grid.js';

const pageRows = 40;           // rows per call into the library
const keptPages = 150;         // pages kept per table; the oldest go first
const rowHeight = 28;          // px, as .grid-row in viewer.css
const canvasLimit = 8000000;   // px; taller tables scroll through a scaled canvas
const previewBytes = 8;        // hex bytes shown in a data cell of the grid
const detailBytes = 256;       // hex bytes shown for the chosen cell
const gridTextLimit = 200;     // characters of a text shown in the grid; a text of millions takes seconds to lay out
const detailTextLimit = 4000;  // characters of a text shown for the chosen cell
const busyAfter = 300;         // ms before a call in progress is shown, with its cancel button

const codeNames = {
  0: '8-bit integer', 1: '8-bit integer, second kind', 2: '16-bit integer', 3: '16-bit integer, second kind',
  4: '32-bit signed integer', 5: '32-bit signed integer, second kind', 6: '64-bit integer', 8: 'float',
  10: 'string', 11: 'data',
};

const $ = (id) => document.getElementById(id);
const element = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

let fileName = '';
let openedFile = null;
let openStarted = 0;
let roots = [];          // the file's tables: { offset, name, rows, children, parent }
let current = null;      // the table shown: a tree node with its pages and layout
let laidOut = null;      // the table whose rows the grid's elements are laid out for
let renderQueued = false;

// ---- The module, in its worker ------------------------------------------
//
// Each call is a message that the worker answers in turn. Cancel ends the
// worker, whatever it was doing, answers every call waiting as cancelled,
// and starts a new one on the same file.

let worker = null;
let nextCall = 0;
const waiting = new Map();   // call id -> { resolve, name }
let progress = null;         // the scan's { done, total }, while it runs
let busySince = 0;
let busyTimer = 0;

function startWorker() {
  worker = new Worker('viewer_worker.js');
  worker.onmessage = ({ data }) => {
    if (data.progress) {
      progress = data.progress;
      return;
    }
    const call = waiting.get(data.id);
    waiting.delete(data.id);
    updateBusy();
    call?.resolve(data.answer);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    finishAll({ ok: false, report: `viewer: ${event.message || 'the reader stopped'}` });
  };
}

function finishAll(answer) {
  const calls = [...waiting.values()];
  waiting.clear();
  updateBusy();
  for (const call of calls) call.resolve(answer);
}

function call(name, ...args) {
  return new Promise((resolve) => {
    const id = nextCall;
    nextCall += 1;
    waiting.set(id, { resolve, name });
    worker.postMessage({ id, call: name, args });
    updateBusy();
  });
}

const busyNames = {
  open: 'Opening the file', rowsJson: 'Reading rows', tableJson: 'Writing the table as JSON',
  summary: 'Reading the header', check: 'Checking the table', bytes: 'Reading a cell', bytesMany: 'Reading cells', scan: 'Searching the file',
  packEdited: 'Packing the edited table', checkValue: 'Checking the value',
  view: 'Sorting and filtering the rows', rowsMany: 'Reading the rows selected',
};

function updateBusy() {
  if (waiting.size === 0) {
    delete document.body.dataset.busy;
    clearInterval(busyTimer);
    busyTimer = 0;
    progress = null;
    $('busy').hidden = true;
    return;
  }
  document.body.dataset.busy = String(waiting.size);
  if (busyTimer === 0) {
    busySince = performance.now();
    busyTimer = setInterval(showBusy, 100);
  }
}

function showBusy() {
  const elapsed = performance.now() - busySince;
  if (elapsed < busyAfter || waiting.size === 0) return;
  const [first] = waiting.values();
  const part = progress && progress.total > 0 ? `, ${Math.floor((100 * progress.done) / progress.total)}%` : '';
  $('busy-text').textContent = `${busyNames[first.name] ?? 'Working'}… ${(elapsed / 1000).toFixed(1)} s${part}`;
  $('busy').hidden = false;
}

function cancelCalls() {
  worker.terminate();
  startWorker();
  // The new worker opens the same file before anything else is asked of it.
  if (openedFile) call('open', openedFile);
  const calls = [...waiting.entries()].filter(([, each]) => each.name !== 'open' || !openedFile);
  for (const [id] of calls) waiting.delete(id);
  updateBusy();
  for (const [, each] of calls) each.resolve({ ok: false, cancelled: true, report: 'Cancelled.' });
  setStatus(`${fileName}: cancelled.`);
}

// ---- Values as text -------------------------------------------------------

const hexByte = (byte) => byte.toString(16).padStart(2, '0');
// A position or offset as the header panel writes it, eight hex digits or more.
const hexPosition = (value) => `0x${Number(value).toString(16).padStart(8, '0')}`;
const hexAndDecimal = (value) => `${hexPosition(value)} (${value})`;
const hexOf = (bytes) => Array.from(bytes, hexByte).join(' ');

// Control characters (C0, DEL, C1) and the line and paragraph separators,
// which a page would not show, as escapes; so too the bidirectional
// embeddings, overrides and isolates, which would reorder what is shown.
function visibleText(text) {
  return text.replace(/[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/g, (c) => {
    const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t' }[c];
    return named ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
  });
}

// The length in UTF-8 of the long texts shown last, each counted once.
const longTextBytes = new Map();

function bytesOfText(text) {
  let bytes = longTextBytes.get(text);
  if (bytes === undefined) {
    bytes = new TextEncoder().encode(text).length;
    if (longTextBytes.size >= 16) longTextBytes.delete(longTextBytes.keys().next().value);
    longTextBytes.set(text, bytes);
  }
  return bytes;
}

// A text as the page shows it: where it is longer than limit characters,
// its first ones, and its length in bytes.
function boundedText(text, limit) {
  if (text.length <= limit) return visibleText(text);
  const last = text.charCodeAt(limit - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;   // not half of a pair
  return `${visibleText(text.slice(0, end))} … (${bytesOfText(text)} bytes in all)`;
}

// A name or text of the JSON form: a string, {"bytes": hex} when not UTF-8,
// or null; a text of more than limit characters cut as boundedText cuts it.
function textOf(value, limit = Infinity) {
  if (value === null || value === undefined) return '(no name)';
  if (typeof value === 'string') return boundedText(value, limit);
  // Each byte takes three characters.
  const size = value.bytes.length / 2;
  const shown = Math.min(size, Math.floor(limit / 3));
  const hex = `bytes ${value.bytes.slice(0, 2 * shown).replace(/(..)(?!$)/g, '$1 ')}`;
  return shown < size ? `${hex} … (${size} bytes in all)` : hex;
}

const isDataCell = (value) => value !== null && typeof value === 'object' && 'size' in value && 'offset' in value;
const number = (value) => Number(value instanceof JsonNumber ? value.text : value);

// A count and its noun, "1 row", "2 rows".
const counted = (count, noun) => `${count} ${noun}${Number(count) === 1 ? '' : 's'}`;

function tableLabel(table) {
  return `${textOf(table.name)} · ${counted(number(table.row_count), 'row')}`;
}

// The grid's text of a value, and a class for its kind; a text of up to
// limit characters (all of it, for a copy).
function cellText(value, preview, limit = gridTextLimit) {
  if (value === null) return { text: 'undefined', kind: 'none' };
  if (value instanceof JsonNumber) return { text: value.text, kind: 'number' };
  if (typeof value === 'string') return { text: textOf(value, limit), kind: 'text' };
  if (isDataCell(value)) {
    const size = number(value.size);
    if (value.table) return { text: `▸ table ${tableLabel(value.table)}`, kind: 'nested' };
    if (size === 0) return { text: 'empty', kind: 'none' };
    const more = size > previewBytes ? ' …' : '';
    return { text: `${size} bytes${preview ? ` · ${hexOf(preview)}${more}` : ''}`, kind: 'data' };
  }
  return { text: textOf(value, limit), kind: 'bytes' };
}


// ---- Copying ----------------------------------------------------------------
//
// TSV holds the texts as the grid shows them, whose escapes keep tabs and
// line feeds out of a field; JSON the values as the JSON form has them.

async function copyText(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    setStatus(`Copied ${what}.`);
  } catch (error) {
    setStatus(`Not copied: ${error.message}`);
  }
}

function copyActive(whole, asJson) {
  const node = current;
  if (node && !whole && hasSelection(node)) {
    copySelection(node, asJson);
    return;
  }
  const entry = node && shownRows(node) > 0 ? rowAt(node, node.active.row) : null;
  if (!entry || !entry.row) return;
  const key = node.keys[node.active.column];
  if (whole && asJson) copyText(`${jsonText(entry.row)}\n`, `row ${node.active.row} as JSON`);
  else if (whole) {
    const texts = node.keys.map((each) => cellText(entry.row[each], entry.previews.get(each), Infinity).text);
    copyText(`${node.keys.map((each) => visibleText(String(each))).join('\t')}\n${texts.join('\t')}\n`,
      `row ${node.active.row} as TSV`);
  } else if (asJson) copyText(jsonText(entry.row[key]), 'the cell as JSON');
  else copyText(cellText(entry.row[key], entry.previews.get(key), Infinity).text, 'the cell');
}

// ---- Messages -------------------------------------------------------------

function setStatus(text) {
  $('status').textContent = text;
}

// report: the library's, unless lead says what it is.
function showProblem(title, report, lead = 'The library\'s report:') {
  $('problem-title').textContent = title;
  $('problem-text').textContent = lead;
  $('problem-text').hidden = report === undefined;
  $('report').hidden = report === undefined;
  $('report').textContent = report ?? '';
  $('problem').hidden = false;
  document.body.dataset.state = 'error';
}

// ---- Downloads ------------------------------------------------------------

function download(parts, name, type) {
  const url = URL.createObjectURL(new Blob(parts, { type }));
  const link = element('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

const safeName = (text) => text.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '').slice(0, 80) || 'table';

// ---- Tables ---------------------------------------------------------------

// The facts of the table at offset without its rows: its document, or the answer that says why not.
async function readHead(offset) {
  const answer = await call('rowsJson', offset, 0, 0);
  return answer.ok ? { doc: parseJson(answer.text) } : { answer };
}

function dataPosition(table, cell) {
  return number(table.offset) + 8 + number(table.data_offset) + number(cell.offset);
}

// One page of rows, each { row, previews } with the first bytes of the data
// cells that hold no table, or { report } for a row that does not read. A
// range that fails is read again a row at a time, so that every good row
// shows. Undefined while the page is read; the grid is drawn again then.
function page(node, index) {
  if (node.pages.has(index)) {
    const cached = node.pages.get(index);
    node.pages.delete(index);
    node.pages.set(index, cached);
    return cached;
  }
  if (!node.loading.has(index)) node.loading.set(index, loadPage(node, index));
  return undefined;
}

// A cancelled row stays so, not read again by the next frame; opening its table again reads it.
const cancelledRow = { cancelled: true, report: 'Not read: cancelled.' };

async function readPage(node, first, count) {
  const answer = await call('rowsJson', node.offset, first, count);
  if (answer.cancelled) return Array(count).fill(cancelledRow);
  if (answer.ok) return parseJson(answer.text).rows.map((row) => ({ row, previews: new Map() }));
  const rows = [];
  for (let index = first; index < first + count; index += 1) {
    const single = count === 1 ? answer : await call('rowsJson', node.offset, index, 1);
    if (single.cancelled) rows.push(cancelledRow);
    else rows.push(single.ok ? { row: parseJson(single.text).rows[0], previews: new Map() } : { report: single.report });
  }
  return rows;
}

// The first bytes of the rows' data cells that hold no table, for the grid's text, in one call.
async function readPreviews(node, rows) {
  const wanted = [];
  for (const entry of rows) {
    for (const key of entry.row ? node.keys : []) {
      const value = entry.row[key];
      if (isDataCell(value) && !value.table && number(value.size) > 0) {
        wanted.push({ entry, key, span: [dataPosition(node.table, value), Math.min(previewBytes, number(value.size))] });
      }
    }
  }
  const previews = wanted.length > 0 ? await call('bytesMany', wanted.map((each) => each.span)) : { answers: [] };
  (previews.answers ?? []).forEach((bytes, at) => {
    if (bytes.ok) wanted[at].entry.previews.set(wanted[at].key, bytes.bytes);
  });
}

async function loadPage(node, index) {
  const first = index * pageRows;
  const rows = await readPage(node, first, Math.min(pageRows, node.rows - first));
  await readPreviews(node, rows);
  node.pages.set(index, rows);
  if (node.pages.size > keptPages) node.pages.delete(node.pages.keys().next().value);
  node.loading.delete(index);
  if (rows.some((entry) => entry.report && !entry.cancelled)) node.hasBadRows = true;
  if (node === current && node === laidOut) {
    for (const row of $('grid-canvas').children) {
      if (Math.floor(Number(row.dataset.row) / pageRows) === index) row.dataset.position = '';
    }
    render();
    showCell();
    if (node.hasBadRows && $('table-problems').hidden) showProblems(node);
  }
  return rows;
}

function rowAt(node, index) {
  const rows = page(node, Math.floor(index / pageRows));
  return rows ? rows[index % pageRows] : rows;
}

function makeNode(offset, table, parent) {
  const columns = table.columns;
  return {
    offset,
    table,
    name: table.name,
    rows: number(table.row_count),
    columns,
    keys: columns.map((column) => column.key ?? column.name),
    children: [],
    parent,
    pages: new Map(),
    loading: new Map(),   // page index -> the promise of its rows
    active: { row: 0, column: 0 },
  };
}


// ---- The layout check's problems -----------------------------------------
//
// For a table that does not read, whole or in part: each problem that the
// check finds, as --check --json has it, a button to its table, row and
// column where that table is in the tree.

async function readProblems(node) {
  if (!node.problems) {
    const answer = await call('check', node.offset);
    if (answer.cancelled) return [];
    node.problems = answer.ok ? JSON.parse(answer.text).problems : [];
  }
  return node.problems;
}

function knownNodes(nodes = roots) {
  return nodes.flatMap((node) => [node, ...knownNodes(node.children)]);
}

function renderProblems(problems, list) {
  list.replaceChildren();
  for (const problem of problems) {
    const place = [`table at ${hexPosition(problem.table)}`];
    if (problem.row !== null) place.push(`row ${problem.row}`);
    if (problem.column !== null) place.push(`column ${visibleText(String(problem.column_name ?? problem.column))}`);
    const text = `${place.join(', ')}: ${visibleText(problem.text)}`;
    const item = element('li');
    const node = knownNodes().find((each) => each.offset === Number(problem.table));
    if (node) {
      const button = element('button', 'problem-place', text);
      button.type = 'button';
      button.addEventListener('click', () => goTo(node, problem.row, problem.column));
      item.append(button);
    } else {
      item.textContent = text;
    }
    list.append(item);
  }
  list.hidden = problems.length === 0;
}

async function showProblems(node) {
  const problems = await readProblems(node);
  if (node !== current) return;
  renderProblems(problems, $('table-check'));
  $('table-problems').hidden = problems.length === 0;
}

async function goTo(node, row, column) {
  if (node !== current) await showTable(node);
  if (row !== null && row !== undefined) await revealRow(node, row);
  node.active.row = row ?? node.active.row;
  node.active.column = column ?? node.active.column;
  moveActive(0, 0);
  grid().focus({ preventScroll: true });
  bringIntoWindow(document.getElementById(`cell-${node.active.row}-${node.active.column}`));
}

// The grid shows the row, but the page may have that part of the grid out
// of the window: the window scrolls, never the grid, whose scroll places its rows.
function bringIntoWindow(cell) {
  if (!cell) return;
  const box = cell.getBoundingClientRect();
  if (box.top < 0) window.scrollBy(0, Math.floor(box.top));
  else if (box.bottom > window.innerHeight) window.scrollBy(0, Math.ceil(box.bottom - window.innerHeight));
}

// ---- Where the page is: the URL's fragment --------------------------------
//
// #table=0x...&row=N&column=M says the table shown and its chosen cell; a
// reload returns there once the file is chosen again.

function placeInFragment() {
  const node = current;
  if (!node) return;
  const place = `table=${hexPosition(node.offset)}&row=${node.active.row}&column=${node.active.column}${viewFragment(node)}`;
  history.replaceState(null, '', `#${place}`);
}

let loadedPlace = null;

function fragmentPlace() {
  const fields = new URLSearchParams(location.hash.slice(1));
  const table = Number(fields.get('table') ?? NaN);
  if (!Number.isSafeInteger(table) || table < 0) return null;
  const whole = (name) => (Number.isSafeInteger(Number(fields.get(name))) ? Number(fields.get(name)) : 0);
  return { table, row: whole('row'), column: whole('column'), view: viewFromFragment(fields) };
}

// The table at offset: from the tree, or read and put at its root. Null after a report.
async function tableAt(offset) {
  const known = knownNodes().find((node) => node.offset === offset);
  if (known) return known;
  const head = await readHead(offset);
  if (!head.doc) {
    if (head.answer && !head.answer.cancelled) showProblem(`The table at ${hexAndDecimal(offset)} could not be read`, head.answer.report);
    else if (!head.answer) showProblem(`No table starts at ${hexAndDecimal(offset)}`);
    return null;
  }
  const node = makeNode(offset, head.doc, null);
  roots.push(node);
  return node;
}

async function openAt(text) {
  const offset = Number(text.trim());
  if (text.trim() === '' || !Number.isSafeInteger(offset) || offset < 0) {
    setStatus(`${text.trim()}: not an offset (decimal, or hex after 0x).`);
    return;
  }
  if (!knownNodes().some((node) => node.offset === offset) && !mayLeaveEdits(`Open the table at ${hexPosition(offset)}? ` +
    'It joins the tree beside the tables edited, and a download holds the edits of its own table only.')) {
    setStatus(`${fileName}: the table at ${hexPosition(offset)} not opened.`);
    return;
  }
  $('problem').hidden = true;
  const node = await tableAt(offset);
  if (node) {
    $('workspace').hidden = false;
    await showTable(node);
  }
}

// ---- The tree of tables ---------------------------------------------------

function renderTree() {
  const build = (nodes) => {
    const list = element('ul', 'tree');
    for (const node of nodes) {
      const item = element('li');
      const button = element('button', 'tree-table', `${tableLabel(node.table)}`);
      button.type = 'button';
      button.title = `table at offset ${hexAndDecimal(node.offset)}`;
      const origin = node.origin ? `, row ${node.origin.row}, column ${visibleText(String(node.origin.key))}` : '';
      const where = element('span', 'where', ` at ${hexPosition(node.offset)}${origin}`);
      button.append(where);
      const { own, below } = editCounts(node);
      const marks = [];
      if (own > 0) marks.push(`${own} edited`);
      if (below > 0) marks.push(`${below} in tables opened from its cells`);
      if (marks.length > 0) button.append(element('span', 'tree-edits', ` ✎ ${marks.join(', ')}`));
      if (node === current) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => showTable(node));
      item.append(button);
      if (node.children.length > 0) item.append(build(node.children));
      list.append(item);
    }
    return list;
  };
  const tree = build(roots);
  tree.id = 'tree';
  $('tree').replaceWith(tree);
}

function openNested(cell) {
  const offset = number(cell.table.offset);
  let child = current.children.find((node) => node.offset === offset);
  if (!child) {
    child = makeNode(offset, cell.table, current);
    current.children.push(child);
  }
  // A table that the scan put under its holder learns its cell here, which its edits are packed into.
  child.origin ??= { row: current.active.row, key: current.keys[current.active.column] };
  showTable(child);
}

// ---- The table view -------------------------------------------------------

function renderColumns(node) {
  const body = $('columns').tBodies[0];
  body.replaceChildren();
  node.columns.forEach((column, index) => {
    const row = element('tr');
    const name = column.key !== undefined ? `${textOf(column.name)} (key ${visibleText(column.key)})` : textOf(column.name);
    const code = number(column.code);
    const place = 'row_offset' in column ? `at 0x${Number(column.row_offset).toString(16)}`
      : 'value' in column ? cellText(column.value).text : '';
    for (const text of [String(index), name, `0x${hexByte(number(column.type))}`, column.storage,
      `${code}: ${codeNames[code] ?? 'not a type'}`, place]) {
      row.append(element('td', '', text));
    }
    body.append(row);
  });
  $('columns-summary').textContent = `Columns (${node.columns.length})`;
}

function columnWidths(node, first) {
  node.widths ??= node.keys.map((key) => {
    let longest = visibleText(String(key)).length + 2;  // and the sort mark
    for (const entry of first.filter((each) => each.row).slice(0, 50)) {
      longest = Math.max(longest, cellText(entry.row[key], entry.previews.get(key)).text.length);
    }
    return Math.min(Math.max(longest + 3, 6), 44);
  });
  return gridColumns(node);
}

async function showTable(node) {
  current = node;
  laidOut = null;
  for (const [index, rows] of node.pages) {
    if (rows.includes(cancelledRow)) node.pages.delete(index);
  }
  $('pick').hidden = true;
  $('table-view').hidden = false;
  $('table-title').textContent = textOf(node.name);
  $('summary').textContent = '';
  renderColumns(node);
  renderTree();
  const summary = await call('summary', node.offset);
  if (current !== node) return;
  // Names in the header as the grid shows texts: control characters as escapes, line by line.
  $('summary').textContent = (summary.ok ? summary.text : summary.report).split('\n').map(visibleText).join('\n');
  // The first rows set the columns' widths.
  if (node.rows > 0 && page(node, 0) === undefined) await node.loading.get(0);
  if (current !== node) return;
  showGridTable(node);
  layoutGrid(node, node.pages.get(0) ?? []);
  showCell();
  placeInFragment();
  showBar();
  $('table-problems').hidden = true;
  if (node.hasBadRows) await showProblems(node);
}

// ---- The grid -------------------------------------------------------------
//
// Only the rows in view exist as elements. The canvas is as tall as the
// rows, up to canvasLimit; beyond that a scroll position maps to a row by
// proportion, so that every row of a table of any length can be reached.

const grid = () => $('grid');

function gridMetrics(node) {
  const head = $('grid-head-row').offsetHeight;
  const view = Math.max(grid().clientHeight - head, rowHeight);
  const total = shownRows(node) * rowHeight;
  const canvas = Math.min(total, canvasLimit);
  const scrollRange = Math.max(canvas - view, 0);
  const virtualRange = Math.max(total - view, 0);
  const ratio = scrollRange > 0 ? virtualRange / scrollRange : 1;
  return { view, canvas, ratio, visible: Math.ceil(view / rowHeight) + 1 };
}

function layoutGrid(node, first) {
  laidOut = node;
  const target = grid();
  target.style.setProperty('--grid-columns', columnWidths(node, first));
  // A short table takes no more room than its rows (and a scroll bar).
  target.style.setProperty('--grid-height', `${(node.rows + 1) * rowHeight + 20}px`);
  target.setAttribute('aria-rowcount', String(shownRows(node) + 1));
  target.setAttribute('aria-colcount', String(node.keys.length + 1));
  target.setAttribute('aria-label', `Rows of ${textOf(node.name)}`);
  const head = $('grid-head-row');
  head.replaceChildren();
  ['#', ...node.keys].forEach((key, index) => {
    const cell = element('div', 'grid-cell', visibleText(String(key)));
    cell.setAttribute('role', 'columnheader');
    cell.setAttribute('aria-colindex', String(index + 1));
    head.append(index === 0 ? cell : sortableHead(node, cell, index - 1));
  });
  $('grid-canvas').replaceChildren();
  $('grid-canvas').style.height = `${gridMetrics(node).canvas}px`;
  target.scrollTop = 0;
  target.scrollLeft = 0;
  render();
}

// Row elements are kept in slots by row index modulo their count, so that a
// scroll rewrites only the rows that came into view, and they move by
// transform, which needs no new layout.
function fillRow(node, row, position) {
  const index = rowOf(node, position);
  row.dataset.row = String(index);
  row.dataset.position = String(position);
  row.setAttribute('aria-rowindex', String(position + 2));
  const entry = rowAt(node, index);
  const cells = row.children;
  cells[0].textContent = String(index);
  node.keys.forEach((key, column) => {
    const cell = cells[column + 1];
    let shown;
    if (!entry) shown = { text: '…', kind: 'none' };
    else if (entry.report) shown = { text: entry.cancelled ? 'cancelled' : 'unreadable', kind: 'none', title: entry.report };
    else shown = cellText(...shownCell(node, index, key, entry));
    cell.textContent = shown.text;
    cell.title = shown.title ?? shown.text;
    cell.className = `grid-cell ${shown.kind}`;
    cell.id = `cell-${index}-${column}`;
    if (entry?.row) markCell(cell, node, index, key);
  });
}

function render() {
  renderQueued = false;
  const node = current;
  if (!node || node !== laidOut) return;
  const target = grid();
  // Every layout read comes first: a read after the rows' new text would lay them out again.
  const metrics = gridMetrics(node);
  const scrollTop = target.scrollTop;
  const virtualTop = scrollTop * metrics.ratio;
  const shown = shownRows(node);
  const firstRow = Math.min(Math.floor(virtualTop / rowHeight), Math.max(shown - 1, 0));
  const lastRow = Math.min(firstRow + metrics.visible, shown);
  const canvas = $('grid-canvas');
  const slots = Math.min(metrics.visible, shown);
  while (canvas.children.length > slots) canvas.lastChild.remove();
  while (canvas.children.length < slots) {
    const row = element('div', 'grid-row');
    row.setAttribute('role', 'row');
    for (let column = 0; column <= node.keys.length; column += 1) {
      const cell = element('div', 'grid-cell');
      cell.setAttribute('role', column === 0 ? 'rowheader' : 'gridcell');
      cell.setAttribute('aria-colindex', String(column + 1));
      if (column > 0) cell.dataset.column = String(column - 1);
      row.append(cell);
    }
    row.dataset.position = '';
    canvas.append(row);
  }
  for (let index = firstRow; index < lastRow; index += 1) {
    const row = canvas.children[index % slots];
    if (row.dataset.position !== String(index)) fillRow(node, row, index);
    const y = scrollTop + index * rowHeight - virtualTop;
    row.style.transform = `translateY(${y}px)`;
    row.hidden = false;
  }
  // Slots that no row of the range took (the table ends within the view).
  for (const row of canvas.children) {
    const index = Number(row.dataset.position);
    if (row.dataset.position === '' || index < firstRow || index >= lastRow) row.hidden = true;
  }
  markActive(node);
  markSelection(node);
}

function markActive(node) {
  const target = grid();
  target.querySelector('.grid-cell.active')?.classList.remove('active');
  const cell = document.getElementById(`cell-${node.active.row}-${node.active.column}`);
  const shown = cell !== null && !cell.parentElement.hidden;
  if (shown) {
    cell.classList.add('active');
    target.setAttribute('aria-activedescendant', cell.id);
  } else {
    target.removeAttribute('aria-activedescendant');
  }
}

function queueRender() {
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(render);
  }
}

// Scrolls so that the active row is in view, then shows it.
function revealActive() {
  const node = current;
  const target = grid();
  const metrics = gridMetrics(node);
  const top = positionOf(node, node.active.row) * rowHeight;
  let virtualTop = target.scrollTop * metrics.ratio;
  if (top < virtualTop) virtualTop = top;
  else if (top + rowHeight > virtualTop + metrics.view) virtualTop = top + rowHeight - metrics.view;
  target.scrollTop = Math.round(virtualTop / metrics.ratio);
  render();
  const shown = document.getElementById(`cell-${node.active.row}-${node.active.column}`);
  if (shown) {
    const left = shown.offsetLeft;
    const headerWidth = $('grid-head-row').firstChild.offsetWidth;  // the sticky row numbers
    if (left - headerWidth < target.scrollLeft) target.scrollLeft = left - headerWidth;
    else if (left + shown.offsetWidth > target.scrollLeft + target.clientWidth) {
      target.scrollLeft = left + shown.offsetWidth - target.clientWidth;
    }
  }
  showCell();
}

function moveActive(rows, columns, absolute = {}) {
  const node = current;
  if (!node || shownRows(node) === 0) return;
  const position = absolute.position ?? positionOf(node, node.active.row) + rows;
  const column = absolute.column ?? node.active.column + columns;
  node.active.row = rowOf(node, Math.min(Math.max(position, 0), shownRows(node) - 1));
  node.active.column = Math.min(Math.max(column, 0), node.keys.length - 1);
  revealActive();
  placeInFragment();
}

function activeValue() {
  const node = current;
  if (!node || shownRows(node) === 0 || node.keys.length === 0) return null;
  const entry = rowAt(node, node.active.row);
  if (!entry) return null;
  const key = node.keys[node.active.column];
  if (entry.report) return { key, report: entry.report };
  return { key, value: entry.row[key], column: node.columns[node.active.column] };
}

function onGridKey(event) {
  // The header's buttons and resizers take their own keys.
  if (event.target !== grid()) return;
  const screen = Math.max(gridMetrics(current).visible - 2, 1);
  const moves = {
    ArrowDown: () => moveActive(1, 0),
    ArrowUp: () => moveActive(-1, 0),
    ArrowRight: () => moveActive(0, 1),
    ArrowLeft: () => moveActive(0, -1),
    PageDown: () => moveActive(screen, 0),
    PageUp: () => moveActive(-screen, 0),
    Home: () => (event.ctrlKey ? moveActive(0, 0, { position: 0 }) : moveActive(0, 0, { column: 0 })),
    End: () => (event.ctrlKey ? moveActive(0, 0, { position: shownRows(current) - 1 })
      : moveActive(0, 0, { column: current.keys.length - 1 })),
    c: () => (event.ctrlKey || event.metaKey) && copyActive(event.shiftKey, false),
    C: () => (event.ctrlKey || event.metaKey) && copyActive(event.shiftKey, false),
    Enter: () => {
      const cell = activeValue();
      if (cell && isDataCell(cell.value) && cell.value.table) openNested(cell.value);
      else startEdit();
    },
    F2: startEdit,
  };
  const move = moves[event.key];
  if (current && gridKey(current, event)) event.preventDefault();
  else if (move && current) {
    event.preventDefault();
    move();
  }
}

function onGridClick(event) {
  const cell = event.target.closest('.grid-cell[data-column]');
  if (!cell || !current) return;
  noteSelection(current, event.shiftKey);
  current.active.row = Number(cell.parentElement.dataset.row);
  current.active.column = Number(cell.dataset.column);
  grid().focus({ preventScroll: true });
  render();
  showCell();
  placeInFragment();
}

// ---- The chosen cell ------------------------------------------------------

function hexDump(bytes, start) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = bytes.subarray(at, at + 16);
    const ascii = Array.from(chunk, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${(start + at).toString(16).padStart(8, '0')}  ${hexOf(chunk).padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

let cellShown = 0;   // the latest showCell's number: an older one's bytes come too late

async function showCell() {
  cellShown += 1;
  const shownNow = cellShown;
  const chosen = activeValue();
  const view = $('cell-view');
  view.hidden = chosen === null;
  if (!chosen) return;
  const node = current;
  const { key, column } = chosen;
  // An edited cell shows its new value; a data cell's new bytes are the page's, not yet in the file.
  const edit = chosen.report === undefined ? cellEdit(node, node.active.row, key) : undefined;
  const value = edit ? edit.shown : chosen.value;
  const editedBytes = edit && isDataCell(value) ? (edit.value.bytes ?? new Uint8Array()) : null;
  $('cell-title').textContent = `Row ${node.active.row}, column ${visibleText(String(key))}`;
  const hex = $('cell-hex');
  const openButton = $('open-nested');
  const downloadButton = $('download-cell');
  const rowReport = $('row-report');
  hex.hidden = true;
  openButton.hidden = true;
  downloadButton.hidden = true;
  rowReport.hidden = chosen.report === undefined;
  rowReport.textContent = chosen.report ?? '';
  const list = $('cell-facts');
  list.replaceChildren();
  if (chosen.report !== undefined) {
    showCellEdit(node, chosen);
    list.append(element('dt', '', 'Row'), element('dd', '', `row ${node.active.row} could not be read; the library's report:`));
    return;
  }
  const facts = [
    ['Type', `0x${hexByte(number(column.type))}: ${column.storage}, ${codeNames[number(column.code)] ?? 'not a type'}`],
  ];
  if (isDataCell(value)) {
    const size = number(value.size);
    const position = dataPosition(node.table, value);
    facts.push(['Size', `${size} bytes`]);
    if (!editedBytes) {
      facts.push(['Offset in the data area', hexAndDecimal(number(value.offset))], ['Position in the file', hexAndDecimal(position)]);
    }
    if (value.table) {
      facts.push(['Nested table', tableLabel(value.table)]);
      openButton.hidden = false;
      openButton.textContent = `Open the nested table ${textOf(value.table.name)}`;
      openButton.onclick = () => openNested(value);
    }
    if (size > 0) {
      hex.hidden = false;
      hex.textContent = '…';
      downloadButton.hidden = false;
      downloadButton.textContent = `Download the ${size} bytes`;
      downloadButton.onclick = async () => {
        const all = editedBytes ? { ok: true, bytes: editedBytes } : await call('bytes', position, size);
        if (all.cancelled) return;
        if (!all.ok) {
          showProblem('The cell could not be read', all.report);
          return;
        }
        download([all.bytes], `${safeName(textOf(node.name))}_${node.active.row}_${safeName(String(key))}.bin`,
          'application/octet-stream');
      };
    }
  } else {
    facts.push(['Value', cellText(value, undefined, detailTextLimit).text]);
  }
  for (const [term, text] of facts) list.append(element('dt', '', term), element('dd', '', text));
  showCellEdit(node, chosen);
  if (isDataCell(value) && number(value.size) > 0) {
    const size = number(value.size);
    const bytes = editedBytes ? { ok: true, bytes: editedBytes.subarray(0, detailBytes) }
      : await call('bytes', dataPosition(node.table, value), Math.min(size, detailBytes));
    if (shownNow !== cellShown) return;
    hex.textContent = bytes.ok ? hexDump(bytes.bytes, 0) + (size > detailBytes ? '\n…' : '') : bytes.report;
  }
}

// ---- Opening a file -------------------------------------------------------

function reset() {
  resetEditing();
  roots = [];
  current = null;
  $('check-list').hidden = true;
  $('problem').hidden = true;
  $('workspace').hidden = true;
  $('table-view').hidden = true;
  $('pick').hidden = true;
}

// Ends an opening that did not come to a table: its problem shown, or nothing after a cancel.
function openFailed(answer, title, status) {
  if (!answer.cancelled) showProblem(title, answer.report);
  setStatus(answer.cancelled ? `${fileName}: cancelled.` : status);
  document.body.dataset.state = answer.cancelled ? 'cancelled' : 'error';
}

async function openFile(file) {
  if (!file) return;
  if (!mayLeaveEdits(`Open ${visibleText(file.name)}? The edits of ${fileName} are then dropped.`)) {
    setStatus(`${fileName}: kept open, with its edits.`);
    return;
  }
  openStarted = performance.now();
  document.body.dataset.state = 'loading';
  reset();
  fileName = visibleText(file.name);  // a bidi control in the name reorders nothing
  openedFile = file;
  setStatus(`Opening ${fileName}…`);
  const opened = await call('open', file);
  if (!opened.ok) {
    openFailed(opened, `${fileName} could not be opened`, `${fileName}: not opened.`);
    return;
  }
  const first = await readHead(0);
  if (!first.doc && first.answer) {
    openFailed(first.answer, `${fileName} could not be read`, `${fileName}: the table at its start could not be read.`);
    if (!first.answer.cancelled) renderProblems(await readProblems({ offset: 0 }), $('check-list'));
    return;
  }
  if (first.doc !== null) {
    roots = [makeNode(0, first.doc, null)];
  } else {
    const found = await call('scan');
    if (!found.ok) {
      openFailed(found, `${fileName} could not be searched`, `${fileName}: not searched.`);
      return;
    }
    // Each table under the table whose data cell holds it, where that one reads.
    const read = new Map();
    for (const { offset, parent } of found.tables) {
      const head = await readHead(offset);
      if (head.answer?.cancelled) break;
      if (head.doc) read.set(offset, { node: makeNode(offset, head.doc, null), parent });
    }
    for (const { node, parent } of read.values()) {
      node.parent = read.get(parent)?.node ?? null;
      (node.parent?.children ?? roots).push(node);
    }
    if (roots.length === 0) {
      showProblem(`${fileName} holds no @UTF table`);
      setStatus(`${fileName}: no table found.`);
      return;
    }
  }
  $('workspace').hidden = false;
  $('intro').hidden = true;
  // The place that the page was loaded with, once: the first file opened goes there.
  const place = loadedPlace;
  loadedPlace = null;
  const placed = place ? await tableAt(place.table) : null;
  if (placed) {
    await showTable(placed);
    await restoreView(placed, place.view);
    await goTo(placed, place.row, place.column);
  } else if (roots.length === 1 && roots[0].offset === 0) {
    await showTable(roots[0]);
  } else {
    renderTree();
    $('pick').hidden = false;
    $('pick').textContent = `No table starts at the beginning of ${fileName}; ${counted(knownNodes().length, 'table')} found further in. Pick one from the list.`;
  }
  const took = performance.now() - openStarted;
  document.body.dataset.openMs = took.toFixed(1);
  document.body.dataset.state = $('problem').hidden ? 'ready' : 'error';
  setStatus(`${fileName}: ${file.size} bytes, opened in ${took.toFixed(0)} ms.`);
}

// ---- Start ----------------------------------------------------------------

function start() {
  $('file-input').addEventListener('change', (event) => {
    openFile(event.target.files[0]);
    event.target.value = '';
  });
  const zone = document.documentElement;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    openFile(event.dataTransfer.files[0]);
  });
  const target = grid();
  target.addEventListener('scroll', queueRender, { passive: true });
  target.addEventListener('keydown', onGridKey);
  target.addEventListener('click', onGridClick);
  target.addEventListener('dblclick', (event) => {
    if (event.target.closest('.grid-cell[data-column]')) startEdit();
  });
  target.addEventListener('focus', () => render());
  new ResizeObserver(() => queueRender()).observe(target);
  $('cancel').addEventListener('click', cancelCalls);
  startGrid();
  installEditing({
    call, activeValue, rowAt, showCell, setStatus, showProblem, download, safeName, textOf, cellText, visibleText, number,
    hexAndDecimal,
    current: () => current,
    openedFile: () => openedFile,
    renderTree,
    focusGrid: () => grid().focus({ preventScroll: true }),
    // The rows in view written again, as after a scroll.
    refreshGrid: () => {
      for (const row of $('grid-canvas').children) row.dataset.position = '';
      render();
    },
  });
  $('copy-cell').addEventListener('click', () => copyActive(false, false));
  $('copy-cell-json').addEventListener('click', () => copyActive(false, true));
  $('copy-row').addEventListener('click', () => copyActive(true, false));
  $('copy-row-json').addEventListener('click', () => copyActive(true, true));
  $('goto-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const row = Number($('goto-row').value);
    if (current && Number.isSafeInteger(row)) goTo(current, row, current.active.column);
  });
  $('offset-form').addEventListener('submit', (event) => {
    event.preventDefault();
    openAt($('offset-input').value);
  });
  $('download-json').addEventListener('click', async () => {
    setStatus(`Writing ${textOf(current.name)} as JSON…`);
    const answer = await call('tableJson', current.offset, true);
    if (answer.cancelled) return;
    setStatus(`${fileName}: ${textOf(current.name)} written as JSON, ${answer.ok ? answer.bytes.length : 0} bytes.`);
    if (!answer.ok) {
      showProblem('The table could not be written as JSON', answer.report);
      return;
    }
    download([answer.bytes], `${safeName(textOf(current.name))}.json`, 'application/json');
  });
}

loadedPlace = fragmentPlace();
start();
startWorker();
call('ready').then((answer) => {
  if (!answer.ok) {
    showProblem('The reader could not be loaded', answer.report);
    return;
  }
  setStatus('Ready. Drop a @UTF file on this page, or open one.');
  document.body.dataset.state = 'idle';
});

// For the grid's views and tools (viewer_grid.js).
export {
  call, cellText, copyText, counted, current, gridMetrics, jsonText, pageRows, placeInFragment, readPreviews, revealActive, setStatus,
  visibleText,
};
