// The page's edits of a table, made in the table.json that extraction
// wrote, as a person edits that file before --pack: each edit changes one
// cell, and the packer does the rest.
//
// An edit is { path, value }. path leads to the cell: [{ row, key }] for a
// cell of the table itself, and one step more for each table inside a data
// cell on the way ({ row, key } of the cell that holds the next table, then
// the row and key in that table). value is one of
//   { json: text }          the cell's new value, a value of the JSON form
//   { bytes: Uint8Array }   a data cell's new bytes
//   { drop: true }          a data cell emptied
//
// Extraction lays table.json out one row a line, so that only the lines of
// the rows edited are read and written again: the rest of a document of
// hundreds of megabytes stays as text.
import { JsonNumber, parseJson, writeJson } from './json_text.js';

const rowsOpening = '\n  "rows":[\n';
const rowIndent = '    ';

// A data cell's member "file" for new bytes where it had none: a name at
// the top of the folder, where extraction makes only table.json and the
// table's folder.
function freshFile(taken) {
  for (let number = 0; ; number += 1) {
    const name = `edit-${number}.bin`;
    if (!taken(name)) return name;
  }
}

function setCell(holder, key, value, files) {
  if (!(key in holder)) throw new Error(`the row has no column ${JSON.stringify(key)}`);
  if ('json' in value) {
    holder[key] = parseJson(value.json);
    return;
  }
  const cell = holder[key];
  if (cell === null || typeof cell !== 'object' || !('size' in cell)) throw new Error(`${key} is not a data cell`);
  if (value.drop) {
    holder[key] = { offset: new JsonNumber('0'), size: new JsonNumber('0') };
    return;
  }
  // New bytes go where the cell's bytes were extracted to, as a person
  // replaces that file; its recorded digest then tells the packer so.
  if (typeof cell.file !== 'string') cell.file = freshFile(files.taken);
  files.write(cell.file, value.bytes);
}

function applyToRow(row, edits, files) {
  for (const { path, value } of edits) {
    let holder = row;
    for (let step = 0; step < path.length - 1; step += 1) {
      const cell = holder[path[step].key];
      const table = cell !== null && typeof cell === 'object' ? cell.table : undefined;
      if (!table) throw new Error(`the cell ${JSON.stringify(path[step].key)} holds no table`);
      holder = table.rows[path[step + 1].row];
      if (!holder) throw new Error(`its table has no row ${path[step + 1].row}`);
    }
    setCell(holder, path[path.length - 1].key, value, files);
  }
}

// The text of table.json with the edits made. files: { taken(name),
// write(name, bytes) } for the cells' files, relative to the folder.
export function editTableJson(text, edits, files) {
  if (edits.length === 0) return text;
  const byRow = new Map();
  for (const edit of edits) {
    const { row } = edit.path[0];
    if (!byRow.has(row)) byRow.set(row, []);
    byRow.get(row).push(edit);
  }
  const opening = text.indexOf(rowsOpening);
  if (opening < 0) throw new Error('table.json holds no rows laid out one a line');
  const parts = [];
  let done = opening + rowsOpening.length;
  let lineStart = done;
  const rows = [...byRow.keys()].sort((a, b) => a - b);
  let index = 0;
  for (const row of rows) {
    for (; index < row; index += 1) {
      lineStart = text.indexOf('\n', lineStart) + 1;
      if (lineStart === 0) throw new Error(`table.json has no row ${row}`);
    }
    const lineEnd = text.indexOf('\n', lineStart);
    const line = text.slice(lineStart, lineEnd);
    const comma = line.endsWith(',') ? ',' : '';
    if (!line.startsWith(`${rowIndent}{`)) throw new Error(`table.json has no row ${row}`);
    const values = parseJson(line.slice(rowIndent.length, line.length - comma.length));
    applyToRow(values, byRow.get(row), files);
    parts.push(text.slice(done, lineStart), rowIndent, writeJson(values), comma);
    done = lineEnd;
  }
  return text.slice(0, opening + rowsOpening.length) + parts.join('') + text.slice(done);
}
