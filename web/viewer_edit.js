// Editing in the viewer: a cell's value typed in the grid, a data cell's
// bytes replaced from a file or dropped, every edit marked and undone in
// turn, and the table packed by the library's packer in the worker, alone
// or written back into the file at its offset.
//
// The page checks no value itself (it only keeps texts past a length out
// of its editor): a typed value goes to the packer as JSON text (integers
// as their digits, never as a JavaScript number), which takes it, giving
// the JSON form's text of what it packs to, or refuses it with its reason. The edits are those of table.json (table_edits.js), so
// that a download is what --extract, an edit of table.json and --pack make.
import { JsonNumber, parseJson, writeJson } from './json_text.js';

// The largest table that the page packs, by its extent (its size + 8):
// the worker holds the table taken apart (its table.json some five times
// the table), that document as text and the new table at once.
export const packLimit = 64 * 1024 * 1024;

// The longest text that the grid's editor takes, in UTF-16 code units (a
// text that is not UTF-8, in bytes): an input of 2,000,000 characters takes
// 0.2 s to open and 0.1 s a key.
export const editedTextLimit = 100000;

const $ = (id) => document.getElementById(id);
const jsonNumber = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$/;

let host = null;
const undoSteps = [];   // { node, id, before }: the edit that stood before, or undefined
const downloaded = new WeakSet();   // the edits that a download has held
let editor = null;      // the cell being edited: { node, row, key, code, input, was }

// ---- Texts as they are typed ------------------------------------------------
//
// A text is edited with escapes: \\ for a backslash, \n \r \t, \uXXXX for a
// character and \xHH for a byte, so that every text, one that is not UTF-8
// too, can be written and read back.

function escapedText(value) {
  if (typeof value === 'string') {
    return value.replace(/[\\\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, (c) => {
      const named = { '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' }[c];
      return named ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
    });
  }
  // {"bytes": hex}: printable ASCII as itself, every other byte as \xHH.
  return value.bytes.replace(/../g, (pair) => {
    const byte = parseInt(pair, 16);
    if (byte === 0x5c) return '\\\\';
    return byte >= 0x20 && byte < 0x7f ? String.fromCharCode(byte) : `\\x${pair}`;
  });
}

function joined(parts) {
  const bytes = new Uint8Array(parts.reduce((size, part) => size + part.length, 0));
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

// The JSON of a typed text: a JSON string, or {"bytes": hex} where its
// bytes are not UTF-8. \uXXXX is a UTF-16 code unit, as in JSON: a pair of
// surrogates is the one character that they stand for. A surrogate that
// stands alone is no character: it goes to the packer as the same escape
// in a JSON string, for the packer to refuse. Throws for an escape that is none.
function textJson(typed) {
  const encoder = new TextEncoder();
  const runs = [[]];    // the bytes typed, in runs split at each lone surrogate
  const lone = [];      // the lone surrogates, one after each run but the last
  const unit = (at) => (/^\\u[0-9a-fA-F]{4}$/.test(typed.slice(at, at + 6)) ? parseInt(typed.slice(at + 2, at + 6), 16) : -1);
  for (let at = 0; at < typed.length;) {
    const run = runs[runs.length - 1];
    if (typed[at] !== '\\') {
      const end = typed.indexOf('\\', at);
      run.push(encoder.encode(typed.slice(at, end < 0 ? typed.length : end)));
      at = end < 0 ? typed.length : end;
      continue;
    }
    const kind = typed[at + 1];
    const named = { '\\': 0x5c, n: 0x0a, r: 0x0d, t: 0x09 }[kind];
    const code = unit(at);
    if (named !== undefined) {
      run.push([named]);
      at += 2;
    } else if (kind === 'x' && /^[0-9a-fA-F]{2}$/.test(typed.slice(at + 2, at + 4))) {
      run.push([parseInt(typed.slice(at + 2, at + 4), 16)]);
      at += 4;
    } else if (code >= 0xd800 && code <= 0xdbff && unit(at + 6) >= 0xdc00 && unit(at + 6) <= 0xdfff) {
      run.push(encoder.encode(String.fromCharCode(code, unit(at + 6))));
      at += 12;
    } else if (code >= 0xd800 && code <= 0xdfff) {
      lone.push(code);
      runs.push([]);
      at += 6;
    } else if (code >= 0) {
      run.push(encoder.encode(String.fromCharCode(code)));
      at += 6;
    } else {
      throw new Error(`${typed.slice(at, at + 2)} is no escape: \\\\, \\n, \\r, \\t, \\xHH and \\uXXXX are`);
    }
  }
  const bytes = runs.map(joined);
  // JSON.stringify writes a lone surrogate as its \u escape; the packer
  // refuses the text for it, whatever the bytes around it.
  if (lone.length > 0) {
    return JSON.stringify(bytes.map((run, at) => new TextDecoder().decode(run) + (at < lone.length ? String.fromCharCode(lone[at]) : '')).join(''));
  }
  try {
    return JSON.stringify(new TextDecoder('utf-8', { fatal: true }).decode(bytes[0]));
  } catch {
    return `{"bytes":"${Array.from(bytes[0], (byte) => byte.toString(16).padStart(2, '0')).join('')}"}`;
  }
}

// The JSON that a typed number stands for: a JSON number as typed, any
// other text as a JSON string (a decimal string, "inf"), for the packer to judge.
function numberJson(typed) {
  const text = typed.trim();
  return jsonNumber.test(text) ? text : JSON.stringify(text);
}

// ---- The edits ----------------------------------------------------------------

const editId = (row, key) => `${row}\t${key}`;
const editsOf = (node) => {
  if (!node.edits) node.edits = new Map();
  return node.edits;
};

// The edits of the table and of the tables opened from its cells, each
// with its path from this table: { path, edit }.
function editsBelow(node, prefix = []) {
  const list = [...editsOf(node).values()].map((edit) => ({ path: [...prefix, { row: edit.row, key: edit.key }], edit }));
  for (const child of node.children) {
    if (child.origin) list.push(...editsBelow(child, [...prefix, { row: child.origin.row, key: child.origin.key }]));
  }
  return list;
}

// The edits as the packer's worker takes them (table_edits.js).
const packedEdits = (list) => list.map(({ path, edit }) => ({ path, value: edit.value }));

// The edits in the page that no download has held yet, in every table edited.
export function pendingEdits() {
  const nodes = new Set(undoSteps.map((step) => step.node));
  let count = 0;
  for (const node of nodes) for (const edit of editsOf(node).values()) if (!downloaded.has(edit)) count += 1;
  return count;
}

// Whether to go on to what would leave the edits not downloaded behind,
// asked as leaving the page asks: at once where there are none.
export function mayLeaveEdits(question) {
  const count = pendingEdits();
  return count === 0 || window.confirm(`${count} edit${count === 1 ? ' was' : 's were'} not downloaded. ${question}`);
}

// The cells edited in the table itself and in the tables opened from its
// cells, for its entry in the tree: a holder is marked for its nested tables' edits.
export function editCounts(node) {
  const own = node.edits?.size ?? 0;
  return { own, below: editsBelow(node).length - own };
}

// The edit of a cell, or undefined.
export const cellEdit = (node, row, key) => node.edits?.get(editId(row, key));

function setEdit(node, row, key, edit) {
  const edits = editsOf(node);
  const id = editId(row, key);
  if (!edit && !edits.has(id)) return;
  undoSteps.push({ node, id, before: edits.get(id) });
  if (edit) edits.set(id, edit);
  else edits.delete(id);
  changed(node);
}

function undo() {
  const step = undoSteps.pop();
  if (!step) return;
  const edits = editsOf(step.node);
  const undone = edits.get(step.id) ?? step.before;
  if (step.before) edits.set(step.id, step.before);
  else edits.delete(step.id);
  host.setStatus(`Undone: the edit of row ${undone.row}, column ${host.visibleText(String(undone.key))}.`);
  changed(step.node);
}

function changed(node) {
  closeEditor();
  showMessage('');
  if (node === host.current()) {
    host.refreshGrid();
    host.showCell();
  }
  showBar();
  host.renderTree();
}

// ---- What the grid shows ------------------------------------------------------

// The value and first bytes that the grid shows for a cell: the edit's
// where there is one.
export function shownCell(node, row, key, entry) {
  const edit = node.edits?.get(editId(row, key));
  if (!edit) return [entry.row[key], entry.previews.get(key)];
  return [edit.shown, edit.preview];
}

function describe(value) {
  return host.cellText(value).text;
}

// Marks an edited cell, by a sign and an outline as well as its colour,
// and keeps the cell's editor in it when the grid writes the cell anew.
export function markCell(cell, node, row, key) {
  const edit = node.edits?.get(editId(row, key));
  cell.classList.toggle('edited', edit !== undefined);
  if (edit) {
    cell.title = `Edited: ${describe(edit.shown)}; was ${describe(edit.was)}`;
    cell.setAttribute('aria-description', `edited, was ${describe(edit.was)}`);
  } else {
    cell.removeAttribute('aria-description');
  }
  if (editor && editor.node === node && editor.row === row && editor.key === key) {
    cell.replaceChildren(editor.input);
    // Its focus, where the cell's new text took it away, and nowhere else.
    if (document.activeElement === document.body) editor.input.focus({ preventScroll: true });
  }
}

// ---- Typing a value -------------------------------------------------------------

function showMessage(text) {
  const message = $('edit-message');
  message.textContent = text;
  message.hidden = text === '';
}

// What the cell takes, or why it is not edited here.
function editable(chosen) {
  if (!chosen || chosen.report !== undefined) return { why: 'This row could not be read; its cells are not edited.' };
  const { column } = chosen;
  if (column.storage !== 'per-row') {
    return { why: `${host.visibleText(String(chosen.key))} is ${column.storage === 'constant' ? 'a constant, the same in every row' : 'undefined in every row'}: it is not edited here.` };
  }
  const code = host.number(column.code);
  if (code === 11) return { code, data: true };
  if ([0, 1, 2, 3, 4, 5, 6, 8, 10].includes(code)) return { code };
  return { why: 'A column of this type is not edited here.' };
}

function tooLongToEdit(count, unit) {
  return `This text is ${count} ${unit} long; the grid edits texts of up to ${editedTextLimit}. For a longer one, ` +
    'use rowlens --extract DIR FILE OFFSET, edit its text in DIR/table.json, and rowlens --pack DIR FILE [OFFSET].';
}

function typedText(value, code) {
  if (value instanceof JsonNumber) return value.text;
  if (code === 10) return value === null ? '' : escapedText(value);
  return String(value);   // a float that is not finite: "inf", "nan"
}

export function startEdit() {
  closeEditor();
  const node = host.current();
  const chosen = host.activeValue();
  if (!node || !chosen) return;
  const what = editable(chosen);
  if (what.why) {
    showMessage(what.why);
    return;
  }
  if (what.data) {
    showMessage('A data cell takes its bytes from a file: "Replace the bytes from a file", or "Drop the bytes", below.');
    $('replace-bytes').focus();
    return;
  }
  const { row } = node.active;
  const { key } = chosen;
  const cell = $(`cell-${row}-${node.active.column}`);
  if (!cell) return;
  const entry = host.rowAt(node, row);
  const [value] = shownCell(node, row, key, entry);
  // A text that is not UTF-8 is typed a byte or more a character.
  const [count, unit] = typeof value === 'string' ? [value.length, 'characters'] : [(value?.bytes?.length ?? 0) / 2, 'bytes'];
  if (what.code === 10 && count > editedTextLimit) {
    showMessage(tooLongToEdit(count, unit));
    return;
  }
  const input = document.createElement('input');
  input.className = 'cell-editor';
  input.type = 'text';
  input.spellcheck = false;
  input.setAttribute('aria-label', `New value of row ${row}, column ${host.visibleText(String(key))}`);
  input.setAttribute('aria-describedby', 'edit-message edit-keys');
  input.value = typedText(value, what.code);
  editor = { node, row, key, code: what.code, input, was: entry.row[key] };
  input.addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter') {
      event.preventDefault();
      commitEdit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      closeEditor(true);
    }
  });
  for (const kind of ['click', 'dblclick']) input.addEventListener(kind, (event) => event.stopPropagation());
  input.addEventListener('input', () => input.removeAttribute('aria-invalid'));
  cell.replaceChildren(input);
  input.focus();
  input.select();
  showMessage('');
}

function closeEditor(backToGrid = false) {
  if (!editor) return;
  const { node } = editor;
  editor.input.remove();
  editor = null;
  if (node === host.current()) host.refreshGrid();
  if (backToGrid) host.focusGrid();
}

async function commitEdit() {
  const open = editor;
  const { node, row, key, code, input, was } = open;
  if (input.value.length > editedTextLimit) {
    refuse(open, tooLongToEdit(input.value.length, 'characters'));
    return;
  }
  let json;
  try {
    json = code === 10 ? textJson(input.value) : numberJson(input.value);
  } catch (error) {
    refuse(open, error.message);
    return;
  }
  input.readOnly = true;
  const answer = await host.call('checkValue', code, json);
  input.readOnly = false;
  if (editor !== open) return;
  if (answer.cancelled) return;
  if (!answer.ok) {
    refuse(open, answer.report);
    return;
  }
  const shown = parseJson(answer.text);
  closeEditor(true);
  // A value set back to the file's is no edit.
  setEdit(node, row, key, answer.text === writeJson(was) ? undefined : { row, key, value: { json: answer.text }, shown, was });
  host.setStatus(`Row ${row}, column ${host.visibleText(String(key))}: ${describe(shown)}.`);
}

function refuse(open, reason) {
  open.input.setAttribute('aria-invalid', 'true');
  showMessage(`Not taken: ${reason}`);
  open.input.focus();
}

// ---- A data cell's bytes ---------------------------------------------------------

function dataCellEdit(node, bytes) {
  const { row } = node.active;
  const key = node.keys[node.active.column];
  const was = host.rowAt(node, row).row[key];
  if (bytes === null) {
    return { row, key, value: { drop: true }, shown: { offset: new JsonNumber('0'), size: new JsonNumber('0') }, was };
  }
  return {
    row, key, value: { bytes },
    shown: { offset: new JsonNumber('0'), size: new JsonNumber(String(bytes.length)) },
    preview: bytes.subarray(0, 8),
    was,
  };
}

async function replaceBytes(file) {
  const node = host.current();
  if (!file || !node || !editable(host.activeValue()).data) return;
  if (file.size > packLimit) {
    showMessage(`Not taken: ${file.name} holds ${file.size} bytes; the page takes up to ${packLimit} bytes for a cell.`);
    return;
  }
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    showMessage(`Not taken: ${file.name} could not be read: ${error.message}`);
    return;
  }
  const edit = dataCellEdit(node, bytes);
  setEdit(node, edit.row, edit.key, edit);
  host.setStatus(`Row ${edit.row}, column ${host.visibleText(String(edit.key))}: the ${bytes.length} bytes of ${file.name}.`);
}

function dropBytes() {
  const node = host.current();
  if (!node || !editable(host.activeValue()).data) return;
  const edit = dataCellEdit(node, null);
  setEdit(node, edit.row, edit.key, edit);
  host.setStatus(`Row ${edit.row}, column ${host.visibleText(String(edit.key))}: dropped, the cell is empty.`);
}

// The chosen cell's part of the cell view: its edit, and the data cell's controls.
export function showCellEdit(node, chosen) {
  const data = node !== null && editable(chosen).data === true;
  $('data-edit').hidden = !data;
  if (!chosen || chosen.report !== undefined) return;
  const edit = node.edits?.get(editId(node.active.row, chosen.key));
  if (edit) {
    const list = $('cell-facts');
    const dt = document.createElement('dt');
    dt.textContent = 'Edited';
    const dd = document.createElement('dd');
    dd.textContent = `${describe(edit.shown)}, was ${describe(edit.was)}`;
    list.prepend(dt, dd);
  }
}

// ---- The bar: count, undo, downloads -----------------------------------------------

// The table's extent in the file, where it is not the whole file: a
// container's table, or a nested one.
function extentInFile(node) {
  const extent = host.number(node.table.size) + 8;
  return node.offset > 0 || extent < host.openedFile().size ? extent : null;
}

export function showBar() {
  const node = host.current();
  if (!node) return;
  // An editor left open in another table's grid went with that grid.
  if (editor && editor.node !== node) editor = null;
  const count = editsBelow(node).length;
  const own = editsOf(node).size;
  $('edit-count').textContent = count === 0 ? 'No edits'
    : `${count} edit${count === 1 ? '' : 's'}${count > own ? ` (${count - own} in tables opened from its cells)` : ''}`;
  $('undo-edit').disabled = undoSteps.length === 0;
  $('download-patched').hidden = extentInFile(node) === null;
}

function tooLarge(node) {
  const extent = host.number(node.table.size) + 8;
  if (extent <= packLimit) return false;
  host.showProblem('The table is too large to pack in the page', `${textOf(node)} takes ${extent} bytes; the page packs tables of up to ${packLimit} bytes. ` +
    'For a larger one, use rowlens --extract DIR FILE OFFSET, edit DIR/table.json, and rowlens --pack DIR FILE [OFFSET].', 'Why:');
  return true;
}

const textOf = (node) => host.textOf(node.name);

async function downloadEdited() {
  const node = host.current();
  if (!node || tooLarge(node)) return;
  $('problem').hidden = true;
  host.setStatus(`Packing ${textOf(node)}…`);
  const edits = editsBelow(node);
  const name = `${host.safeName(textOf(node))}.utf`;
  const answer = await host.call('packEdited', node.offset, host.number(node.table.size) + 8, packedEdits(edits),
    { fileName: host.visibleText(host.openedFile().name), tableName: textOf(node), packedName: name });
  if (answer.cancelled) return;
  // A read of the table's extent that failed may be the browser's refusal of a file changed on disk.
  if (!answer.ok && await changedOnDisk(host.openedFile(), `${textOf(node)}: not packed.`, 'its table could not be read again')) return;
  if (!answer.ok) {
    host.setStatus(`${textOf(node)}: not packed.`);
    host.showProblem('The edited table could not be packed', answer.report);
    return;
  }
  host.setStatus(`${textOf(node)}: packed, ${answer.bytes.length} bytes.`);
  markDownloaded(edits);
  host.download([answer.bytes], name, 'application/octet-stream');
}

function markDownloaded(edits) {
  for (const { edit } of edits) downloaded.add(edit);
}

// Why the browser no longer reads the file as it was chosen, or null where
// it does: it refuses a file changed on disk since (by its time of change
// or its size), and would then save no patched file made of its slices,
// without a word to the page.
async function unreadable(file) {
  try {
    for (const at of [0, file.size - 1]) {
      if ((await file.slice(at, at + 1).arrayBuffer()).byteLength !== 1) return 'it is shorter now';
    }
    return null;
  } catch (error) {
    return `${error.name}: ${error.message}`;
  }
}

// Whether the file changed on disk since it was chosen, said where it did:
// status for the status line, and what was lost by it.
async function changedOnDisk(file, status, lost) {
  const why = await unreadable(file);
  if (why === null) return false;
  const name = host.visibleText(file.name);
  host.setStatus(`${status} Nothing was downloaded.`);
  host.showProblem(`${name} changed on disk after it was opened`,
    `The browser no longer reads ${name} as it was chosen (${why}), so ${lost}. The edits are kept in the page. ` +
    'Open the file again to see it as it is now (which drops the edits).', 'Why:');
  return true;
}

// The file with the table written back at its offset: the library packs
// the table into its old extent alone, and the rest of the file comes from
// the file itself, slices that the browser reads as it saves them, so that
// a file of any size is written back at the memory of its table.
async function downloadPatched() {
  const node = host.current();
  const file = host.openedFile();
  const extent = node ? extentInFile(node) : null;
  if (extent === null || tooLarge(node)) return;
  $('problem').hidden = true;
  const fileName = host.visibleText(file.name);
  host.setStatus(`Writing ${textOf(node)} back into ${fileName}…`);
  const edits = editsBelow(node);
  const answer = await host.call('packEdited', node.offset, extent, packedEdits(edits),
    { writeBack: true, fileName, tableName: textOf(node) });
  if (answer.cancelled) return;
  // Checked once the table is packed, just before the browser reads the slices.
  if (await changedOnDisk(file, `${fileName}: not written back.`, 'the patched file, made of its bytes around the table, was not saved')) return;
  if (!answer.ok) {
    host.setStatus(`${fileName}: not written back.`);
    host.showProblem(`The edited table could not be written back into ${fileName}`, answer.report);
    return;
  }
  const dot = file.name.lastIndexOf('.');
  const name = dot > 0 ? `${file.name.slice(0, dot)}-patched${file.name.slice(dot)}` : `${file.name}-patched`;
  host.setStatus(`${fileName}: ${textOf(node)} written back at ${host.hexAndDecimal(node.offset)}, within its ${extent} bytes; ` +
    `handed to the browser to save as ${host.safeName(name)}.`);
  markDownloaded(edits);
  host.download([file.slice(0, node.offset), answer.bytes, file.slice(node.offset + extent)], host.safeName(name),
    'application/octet-stream');
}

// ---- Start ---------------------------------------------------------------------

// host: what the page gives: its calls into the worker and its grid.
export function installEditing(given) {
  host = given;
  $('undo-edit').addEventListener('click', undo);
  $('download-edited').addEventListener('click', downloadEdited);
  $('download-patched').addEventListener('click', downloadPatched);
  $('replace-bytes').addEventListener('change', (event) => {
    replaceBytes(event.target.files[0]);
    event.target.value = '';
  });
  $('drop-bytes').addEventListener('click', dropBytes);
  // Edits live in the page alone: leaving it asks first.
  window.addEventListener('beforeunload', (event) => {
    if (pendingEdits() === 0) return;
    event.preventDefault();
    event.returnValue = '';
  });
  document.addEventListener('keydown', (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement;
    if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === 'z' && !typing) {
      event.preventDefault();
      undo();
    }
  });
}

// A new file: no edits, nothing to undo.
export function resetEditing() {
  undoSteps.length = 0;
  editor = null;
  showMessage('');
}
