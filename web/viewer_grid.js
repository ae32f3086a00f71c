// The grid's views and tools: the rows sorted by a column and filtered by a
// text, both computed by the library over the whole table (in the worker);
// column widths that a drag or the keyboard sets; and a rectangular
// selection, copied as TSV or as JSON.
import { parseJson } from './json_text.js';
import {
  call, cellText, copyText, counted, current, gridMetrics, jsonText, pageRows, placeInFragment, readPreviews, revealActive, setStatus,
  visibleText,
} from './viewer.js';

const $ = (id) => document.getElementById(id);
const maxCopiedRows = 10000;   // rows that a selection copies at most
const filterDelay = 300;       // ms of typing before the filter is applied

// ---- The view: which rows the grid shows, in which order -------------------
//
// node.view is null while the grid shows every row in its own order, else
// the rows shown, a Uint32Array from the library. The grid counts positions
// in the view; node.active.row and every row index elsewhere stay the
// table's.

export const shownRows = (node) => (node.view ? node.view.length : node.rows);
export const rowOf = (node, position) => (node.view ? node.view[position] : position);

// The position of a row in the view; -1 where the view leaves it out.
export function positionOf(node, row) {
  if (!node.view) return row;
  if (!node.positions) {
    const positions = new Int32Array(node.rows).fill(-1);
    const { view } = node;
    for (let position = 0; position < view.length; position += 1) positions[view[position]] = position;
    node.positions = positions;
  }
  return node.positions[row] ?? -1;
}

// A node's wishes (node.sort, node.filter) and what its view holds (node.applied).
function viewState(node) {
  node.sort ??= null;   // { column, descending }
  node.filter ??= { column: -1, query: '' };
  node.applied ??= { sort: null, filter: { column: -1, query: '' } };
  return node;
}

const describeSort = (node, sort) => `sorted by ${visibleText(String(node.keys[sort.column]))}, ${sort.descending ? 'descending' : 'ascending'}`;

function showCount(node, note) {
  if (node !== current) return;
  const { sort, filter } = node.applied;
  const parts = [];
  if (filter.query !== '') {
    const where = filter.column < 0 ? 'any column' : visibleText(String(node.keys[filter.column]));
    parts.push(`${shownRows(node)} of ${counted(node.rows, 'row')} match in ${where}`);
  }
  if (sort) parts.push(describeSort(node, sort));
  $('view-count').textContent = note ?? (parts.length > 0 ? `${parts.join('; ')}.` : `${counted(node.rows, 'row')}.`);
  for (const cell of document.querySelectorAll('#grid-head-row [data-head]')) {
    const column = Number(cell.dataset.head);
    if (sort?.column === column) cell.setAttribute('aria-sort', sort.descending ? 'descending' : 'ascending');
    else cell.removeAttribute('aria-sort');
  }
}

// The view that node.sort and node.filter ask for, from the library. One
// call at a time: a wish made while one runs is asked for once it ends.
async function applyView(node) {
  viewState(node);
  if (node.viewRunning) {
    node.viewAgain = true;
    return;
  }
  const sort = node.sort;
  const filter = { ...node.filter };
  if (!sort && filter.query === '') {
    setView(node, null, sort, filter);
    return;
  }
  node.viewRunning = true;
  const started = performance.now();
  const answer = await call('view', node.offset, sort?.column ?? -1, sort?.descending ?? false, filter.column, filter.query);
  node.viewRunning = false;
  if (node.viewAgain) {
    node.viewAgain = false;
    applyView(node);
    return;
  }
  if (!answer.ok) {
    // The view stays as it was, and so do the controls.
    node.sort = node.applied.sort;
    node.filter = { ...node.applied.filter };
    showControls(node);
    showCount(node, answer.cancelled ? 'Not sorted or filtered: cancelled.' : `Not sorted or filtered: ${visibleText(answer.report)}`);
    return;
  }
  document.body.dataset.viewMs = (performance.now() - started).toFixed(1);
  setView(node, answer.rows, sort, filter);
}

function setView(node, rows, sort, filter) {
  node.view = rows;
  node.positions = null;
  node.anchor = null;
  node.applied = { sort, filter };
  // A new order or filter starts at its first row; the rows' own order keeps the row chosen.
  if (rows && rows.length > 0) node.active.row = rows[0];
  if (node === current) {
    const canvas = $('grid-canvas');
    for (const row of canvas.children) row.dataset.position = '';
    $('grid').setAttribute('aria-rowcount', String(shownRows(node) + 1));
    canvas.style.height = `${gridMetrics(node).canvas}px`;
    revealActive();
    placeInFragment();
  }
  showCount(node);
}

// The view in the URL's fragment, after the place: &sort=C (&order=descending)
// and &filter=TEXT (&in=C), so that a reload returns to it.
export function viewFragment(node) {
  const { sort, filter } = viewState(node).applied;
  const fields = new URLSearchParams();
  if (sort) fields.set('sort', String(sort.column));
  if (sort?.descending) fields.set('order', 'descending');
  if (filter.query !== '') fields.set('filter', filter.query);
  if (filter.query !== '' && filter.column >= 0) fields.set('in', String(filter.column));
  const text = fields.toString();
  return text === '' ? '' : `&${text}`;
}

export function viewFromFragment(fields) {
  const column = (name) => (/^[0-9]+$/.test(fields.get(name) ?? '') ? Number(fields.get(name)) : null);
  const sort = column('sort');
  return {
    sort: sort === null ? null : { column: sort, descending: fields.get('order') === 'descending' },
    filter: { column: column('in') ?? -1, query: fields.get('filter') ?? '' },
  };
}

// The view of a fragment, for the table it names; columns that it lacks are let go.
export async function restoreView(node, view) {
  viewState(node);
  const columns = node.keys.length;
  node.sort = view.sort !== null && view.sort.column < columns ? view.sort : null;
  node.filter = { column: view.filter.column < columns ? view.filter.column : -1, query: view.filter.query };
  showControls(node);
  await applyView(node);
}

// Before going to a row that the filter leaves out: the filter is cleared.
export async function revealRow(node, row) {
  viewState(node);
  if (!node.view || positionOf(node, row) >= 0 || row < 0 || row >= node.rows) return;
  node.filter = { ...node.filter, query: '' };
  showControls(node);
  await applyView(node);
}

// A header's button sorts by its column: ascending, descending, then the rows' own order.
function sortBy(node, column) {
  viewState(node);
  const sort = node.sort;
  if (sort?.column !== column) node.sort = { column, descending: false };
  else node.sort = sort.descending ? null : { column, descending: true };
  applyView(node);
}

// ---- Column widths ----------------------------------------------------------
//
// node.widths holds each column's width in ch. The resizer at a header's
// right edge takes a drag, or, focused, the arrow keys (Shift for more).

export function gridColumns(node) {
  const indexWidth = String(Math.max(node.rows - 1, 0)).length + 2;
  return [`${indexWidth}ch`, ...node.widths.map((width) => `${width}ch`)].join(' ');
}

function setWidth(node, column, width, resizer) {
  node.widths[column] = Math.min(Math.max(Math.round(width), 3), 400);
  $('grid').style.setProperty('--grid-columns', gridColumns(node));
  resizer.setAttribute('aria-valuenow', String(node.widths[column]));
  resizer.setAttribute('aria-valuetext', `${node.widths[column]} characters`);
}

// The width that shows the column's name and its texts in the rows now drawn whole.
function fittedWidth(node, column) {
  let longest = visibleText(String(node.keys[column])).length + 2;
  for (const row of $('grid-canvas').children) {
    if (!row.hidden) longest = Math.max(longest, row.children[column + 1].textContent.length);
  }
  return longest + 2;
}

function resizerFor(node, column, head) {
  const name = visibleText(String(node.keys[column]));
  const resizer = document.createElement('span');
  resizer.className = 'resizer';
  resizer.tabIndex = 0;
  resizer.setAttribute('role', 'separator');
  resizer.setAttribute('aria-orientation', 'vertical');
  resizer.setAttribute('aria-label', `Width of column ${name}`);
  resizer.setAttribute('aria-valuemin', '3');
  resizer.setAttribute('aria-valuemax', '400');
  resizer.title = `Drag, or use the arrow keys, to set the width of column ${name}; double-click or Enter fits it`;
  setWidth(node, column, node.widths[column], resizer);
  resizer.addEventListener('keydown', (event) => {
    const step = { ArrowLeft: -1, ArrowRight: 1 }[event.key];
    if (event.key === 'Enter') setWidth(node, column, fittedWidth(node, column), resizer);
    else if (step !== undefined) setWidth(node, column, node.widths[column] + step * (event.shiftKey ? 10 : 1), resizer);
    else return;
    event.preventDefault();
  });
  resizer.addEventListener('dblclick', (event) => {
    event.stopPropagation();
    setWidth(node, column, fittedWidth(node, column), resizer);
  });
  resizer.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    resizer.setPointerCapture(event.pointerId);
    const startX = event.clientX;
    const startWidth = node.widths[column];
    const perCh = head.offsetWidth / startWidth;
    const move = (moved) => setWidth(node, column, startWidth + (moved.clientX - startX) / perCh, resizer);
    resizer.addEventListener('pointermove', move);
    resizer.addEventListener('pointerup', () => resizer.removeEventListener('pointermove', move), { once: true });
  });
  // A click on the edge is no sort.
  resizer.addEventListener('click', (event) => event.stopPropagation());
  return resizer;
}

// A column's header: its name as the button that sorts by it, and its resizer.
export function sortableHead(node, cell, column) {
  viewState(node);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'sort';
  button.textContent = cell.textContent;
  button.title = `Sort by ${cell.textContent}`;
  button.addEventListener('click', () => sortBy(node, column));
  cell.dataset.head = String(column);
  cell.replaceChildren(button, resizerFor(node, column, cell));
  return cell;
}

// ---- The selection ------------------------------------------------------------
//
// Shift with a move or a click spans a rectangle from the cell where it began
// (node.anchor, a row of the table and a column) to the active cell.

export function noteSelection(node, extend) {
  if (extend) node.anchor ??= { row: node.active.row, column: node.active.column };
  else node.anchor = null;
}

function clearSelection(node) {
  node.anchor = null;
  markSelection(node);
}

function selectionRange(node) {
  if (!node?.anchor) return null;
  const from = positionOf(node, node.anchor.row);
  const to = positionOf(node, node.active.row);
  if (from < 0 || to < 0) return null;
  const range = {
    top: Math.min(from, to), bottom: Math.max(from, to),
    left: Math.min(node.anchor.column, node.active.column), right: Math.max(node.anchor.column, node.active.column),
  };
  return range.top === range.bottom && range.left === range.right ? null : range;
}

export const hasSelection = (node) => selectionRange(node) !== null;

export function markSelection(node) {
  const range = selectionRange(node);
  for (const row of $('grid-canvas').children) {
    const position = Number(row.dataset.position);
    const inRows = range !== null && row.dataset.position !== '' && position >= range.top && position <= range.bottom;
    for (const cell of row.children) {
      const column = Number(cell.dataset.column ?? -1);
      const selected = inRows && column >= range.left && column <= range.right;
      cell.classList.toggle('selected', selected);
      if (column >= 0) cell.setAttribute('aria-selected', String(selected));
    }
  }
  const size = range ? `${range.bottom - range.top + 1} × ${range.right - range.left + 1}` : '';
  $('selection-actions').hidden = range === null;
  $('selection-size').textContent = range ? `Selected: ${size} cells.` : '';
}

const rowsPerCall = 500;   // rows that one call reads for a selection

// The entries of the rows, as the grid's pages hold them: from the pages
// read, the others read alone, many to a call (a sorted view's rows lie
// anywhere), and not kept. Null after a cancel.
async function readRows(node, rows) {
  const entries = rows.map((row) => node.pages.get(Math.floor(row / pageRows))?.[row % pageRows]);
  const missing = rows.flatMap((row, at) => (entries[at] === undefined ? [at] : []));
  for (let first = 0; first < missing.length; first += rowsPerCall) {
    const part = missing.slice(first, first + rowsPerCall);
    const answer = await call('rowsMany', node.offset, part.map((at) => rows[at]));
    if (answer.cancelled || answer.answers.some((each) => each.cancelled)) return null;
    const read = answer.answers.map((each) => (each.ok
      ? { row: parseJson(each.text).rows[0], previews: new Map() } : { report: each.report }));
    await readPreviews(node, read);
    part.forEach((at, index) => { entries[at] = read[index]; });
  }
  return entries;
}

// The selection as TSV (a line of the keys, then the texts as the grid
// shows them) or as JSON (an array of the rows' objects, with the keys
// selected, values as the JSON form writes them). A row that does not
// read is "unreadable" in each TSV field, null in JSON.
export async function copySelection(node, asJson) {
  const range = selectionRange(node);
  const count = range.bottom - range.top + 1;
  if (count > maxCopiedRows) {
    setStatus(`Not copied: ${count} rows are selected, and a selection copies up to ${maxCopiedRows}.`);
    return;
  }
  const keys = node.keys.slice(range.left, range.right + 1);
  const lines = [keys.map((key) => visibleText(String(key))).join('\t')];
  const objects = [];
  const rows = Array.from({ length: count }, (_, at) => rowOf(node, range.top + at));
  const entries = await readRows(node, rows);
  if (entries === null || entries.some((entry) => entry.cancelled)) {
    setStatus('Not copied: cancelled.');
    return;
  }
  for (const entry of entries) {
    if (!entry.row) {
      lines.push(keys.map(() => 'unreadable').join('\t'));
      objects.push('null');
      continue;
    }
    lines.push(keys.map((key) => cellText(entry.row[key], entry.previews.get(key), Infinity).text).join('\t'));
    objects.push(`{${keys.map((key) => `${JSON.stringify(key)}:${jsonText(entry.row[key])}`).join(',')}}`);
  }
  const what = `${counted(count, 'row')} of ${counted(keys.length, 'column')}`;
  if (asJson) copyText(`[${objects.join(',')}]\n`, `${what} as JSON`);
  else copyText(`${lines.join('\n')}\n`, `${what} as TSV`);
}

const movingKeys = new Set(['ArrowDown', 'ArrowUp', 'ArrowLeft', 'ArrowRight', 'PageDown', 'PageUp', 'Home', 'End']);

// The grid's keys for the selection: Shift with a move spans it, a move
// alone ends it, and so does Escape. True where the key is taken here.
export function gridKey(node, event) {
  if (movingKeys.has(event.key)) noteSelection(node, event.shiftKey);
  if (event.key !== 'Escape' || !node.anchor) return false;
  clearSelection(node);
  return true;
}

// ---- The controls -------------------------------------------------------------

function showControls(node) {
  viewState(node);
  const select = $('filter-column');
  select.replaceChildren(new Option('any column', '-1'));
  node.keys.forEach((key, column) => select.append(new Option(visibleText(String(key)), String(column))));
  select.value = String(node.filter.column);
  $('filter-input').value = node.filter.query;
}

// The table now shown: its view's controls and count.
export function showGridTable(node) {
  showControls(node);
  showCount(node);
}

export function startGrid() {
  let typing = 0;
  const filterNow = () => {
    clearTimeout(typing);
    const node = current;
    if (!node) return;
    viewState(node);
    const filter = { column: Number($('filter-column').value), query: $('filter-input').value };
    if (filter.column === node.filter.column && filter.query === node.filter.query) return;
    node.filter = filter;
    applyView(node);
  };
  $('filter-input').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(filterNow, filterDelay);
  });
  $('filter-column').addEventListener('change', filterNow);
  $('view-form').addEventListener('submit', (event) => {
    event.preventDefault();
    filterNow();
  });
  $('copy-selection').addEventListener('click', () => current && hasSelection(current) && copySelection(current, false));
  $('copy-selection-json').addEventListener('click', () => current && hasSelection(current) && copySelection(current, true));
}
