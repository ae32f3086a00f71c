// The library's calls as the page and the tests use them, over the
// WebAssembly module that viewer_module.cpp builds.
//
// Every call answers { ok: true, text | bytes } or { ok: false, report },
// where report is the library's own report for the file, as the tool would
// write it on standard error (without the final line feed).

import { editTableJson } from './table_edits.js';
import { parseJson, writeJson } from './json_text.js';

const inputPath = '/input.utf';
const blobDir = '/blob';
const workDir = '/work';   // in memory: the folders and files that a pack reads and writes
const decoder = new TextDecoder();
const encoder = new TextEncoder();

// A report with the scratch paths of a call in memory put as the user knows
// them: places is [path, name] pairs, the longest paths first.
function userPlaces(report, places) {
  return places.reduce((text, [path, name]) => text.replaceAll(path, name), report);
}

// Everything under path in the in-memory file system, path too.
function removeTree(FS, path) {
  if (!FS.analyzePath(path).exists) return;
  if (FS.isDir(FS.stat(path).mode)) {
    for (const name of FS.readdir(path)) if (name !== '.' && name !== '..') removeTree(FS, `${path}/${name}`);
    FS.rmdir(path);
  } else {
    FS.unlink(path);
  }
}

export class Viewer {
  constructor(module) {
    this.module = module;
  }

  result() {
    const start = this.module._viewer_result();
    const size = this.module._viewer_result_size();
    return this.module.HEAPU8.subarray(start, start + size);
  }

  answer(status, asBytes = false) {
    if (status !== 0) return { ok: false, report: decoder.decode(this.result()) };
    return asBytes ? { ok: true, bytes: this.result().slice() } : { ok: true, text: decoder.decode(this.result()) };
  }

  // Puts the file's bytes where the module reads them, in place of the last file.
  open(bytes) {
    this.module.FS.writeFile(inputPath, bytes);
    return this.answer(this.module.ccall('viewer_open', 'number', ['string'], [inputPath]));
  }

  // Opens a Blob (a File) where it lies, read a slice at a time: the worker
  // file system, which only a worker has.
  openBlob(blob) {
    const { FS } = this.module;
    if (this.mounted) FS.unmount(blobDir);
    else FS.mkdir(blobDir);
    FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: 'input.utf', data: blob }] }, blobDir);
    this.mounted = true;
    return this.answer(this.module.ccall('viewer_open', 'number', ['string'], [`${blobDir}/input.utf`]));
  }

  // The whole table's JSON; as bytes for a download, which need not become a string.
  tableJson(offset, asBytes = false) {
    return this.answer(this.module._viewer_table(offset), asBytes);
  }

  rowsJson(offset, first, count) {
    return this.answer(this.module._viewer_rows(offset, first, count));
  }

  summary(offset) {
    return this.answer(this.module._viewer_summary(offset));
  }

  bytes(position, count) {
    return this.answer(this.module._viewer_bytes(position, count), true);
  }

  // The scan's JSON array of the tables in the file, [{ offset, name, rows, columns, size, parent, ... }]:
  // text, as the tool writes it, and each table's offset and the offset of
  // the table whose data cell holds it (null for none).
  scan() {
    const answer = this.answer(this.module._viewer_scan());
    return answer.ok
      ? { ...answer, tables: JSON.parse(answer.text).map(({ offset, parent }) => ({ offset, parent })) }
      : answer;
  }

  // The rows of the table at offset that the grid shows, in its order, as a
  // Uint32Array: sorted by column sortColumn (-1: none), then those in
  // whose filterColumn (-1: any column) the query stands as the grid shows
  // the cell, ignoring the case of ASCII letters (an empty query keeps all).
  view(offset, sortColumn, descending, filterColumn, query) {
    const status = this.module.ccall('viewer_view', 'number', ['number', 'number', 'number', 'number', 'string'],
      [offset, sortColumn, descending ? 1 : 0, filterColumn, query]);
    const answer = this.answer(status, true);
    return answer.ok ? { ok: true, rows: new Uint32Array(answer.bytes.buffer, 0, answer.bytes.length / 4) } : answer;
  }

  // The layout check's JSON object of the table's problems, as --check --json writes it.
  check(offset) {
    return this.answer(this.module._viewer_check(offset));
  }

  // ---- Packing, by the library's packer over folders in memory ----------

  // Takes the table at offset of the file at path (in memory) apart into dir, as --extract DIR FILE OFFSET does.
  extract(path, offset, dir) {
    return this.answer(this.module.ccall('viewer_extract', 'number', ['string', 'number', 'string'], [path, offset, dir]));
  }

  // Packs dir/table.json into the new file, as --pack DIR FILE does.
  pack(dir, file) {
    return this.answer(this.module.ccall('viewer_pack', 'number', ['string', 'string'], [dir, file]));
  }

  // Puts the table of dir/table.json into file in place of the table at offset, as --pack DIR FILE OFFSET does.
  packAt(dir, file, offset) {
    return this.answer(this.module.ccall('viewer_pack_at', 'number', ['string', 'string', 'number'], [dir, file, offset]));
  }

  // The JSON form of the table at the start of another file than the one open.
  fileJson(path) {
    return this.answer(this.module.ccall('viewer_file_json', 'number', ['string'], [path]));
  }

  // The table at offset, whose extent (its size + 8) is given, with the
  // edits made (table_edits.js), as --extract, an edit of table.json and
  // --pack make it: { ok, bytes }. With writeBack, the bytes of its extent
  // once the table is written back into it, as --pack DIR FILE OFFSET
  // writes it: fitted and zero-filled, or refused with both sizes.
  //
  // The extent is read whole into memory, where the table is taken apart
  // and, for writeBack, packed into it. A report names what the user knows
  // in place of these scratch files (names: the file's, the table's and the
  // download's), and gives positions in the file where the library has the
  // copy's 0.
  packEdited(offset, extent, edits, { writeBack = false, fileName = 'the file', tableName = 'the table', packedName = 'the table packed' } = {}) {
    const { FS } = this.module;
    const dir = `${workDir}/table`;
    const source = `${workDir}/copy`;
    const packed = writeBack ? source : `${workDir}/packed`;
    const forUser = (answer) => {
      if (answer.ok) return answer;
      const report = userPlaces(answer.report, [
        [`${dir}/table.json`, `${tableName} as edited`], [`${dir}/`, ''], [dir, `${tableName} as edited`],
        [source, fileName], [packed, packedName], [`${workDir}/`, '']]);
      return { ok: false, report: report.replace(/\bat 0x([0-9a-f]+)\b/g, (_, at) => `at 0x${(offset + parseInt(at, 16)).toString(16)}`) };
    };
    removeTree(FS, workDir);
    FS.mkdir(workDir);
    try {
      const old = this.bytes(offset, extent);
      if (!old.ok) return old;
      FS.writeFile(source, old.bytes);
      const taken = this.extract(source, 0, dir);
      if (!taken.ok) return forUser(taken);
      const jsonPath = `${dir}/table.json`;
      const files = {
        taken: (name) => FS.analyzePath(`${dir}/${name}`).exists,
        write: (name, bytes) => FS.writeFile(`${dir}/${name}`, bytes),
      };
      try {
        // The text encoded here: the file system's own encoder takes seconds for a document of 200 MB.
        FS.writeFile(jsonPath, encoder.encode(editTableJson(FS.readFile(jsonPath, { encoding: 'utf8' }), edits, files)));
      } catch (error) {
        return { ok: false, report: `viewer: ${error.message}` };
      }
      const answer = forUser(writeBack ? this.packAt(dir, packed, 0) : this.pack(dir, packed));
      return answer.ok ? { ok: true, bytes: FS.readFile(packed) } : answer;
    } finally {
      removeTree(FS, workDir);
    }
  }

  // A value for a per-row column of type code `code`, written as JSON
  // text, as the packer takes it: the JSON form's text of the value that it
  // packs to ({ ok, text }), or the packer's reason to refuse it ({ ok: false, report }).
  checkValue(code, json) {
    const { FS } = this.module;
    const dir = `${workDir}/value`;
    const packed = `${workDir}/value.utf`;
    try {
      parseJson(json);
    } catch (error) {
      return { ok: false, report: error.message };
    }
    removeTree(FS, workDir);
    FS.mkdirTree(dir);
    try {
      FS.writeFile(`${dir}/table.json`,
        `{"name":"v","columns":[{"name":"v","type":${0x50 | code}}],"rows":[{"v":${json}}]}`);
      const packedAnswer = this.pack(dir, packed);
      if (!packedAnswer.ok) {
        // The place in this one-cell document says nothing to the page: only the reason.
        const reason = packedAnswer.report.match(/rows\[0\]\.v: (.*)$/s);
        if (reason) return { ok: false, report: reason[1] };
        const report = userPlaces(packedAnswer.report, [[`${dir}/table.json: `, ''], [`${workDir}/`, '']]);
        return { ok: false, report: report.replace(/^[a-z_]+:[0-9]+:[a-z_]+: /, '').replace(/^parse error at line [0-9]+, column [0-9]+: /, '') };
      }
      const read = this.fileJson(packed);
      return read.ok ? { ok: true, text: writeJson(parseJson(read.text).rows[0].v) } : read;
    } finally {
      removeTree(FS, workDir);
    }
  }

  heapInUse() {
    return this.module._viewer_heap_in_use();
  }
}

// createViewerModule is the factory that viewer_module.js defines; options
// go to it as they are (node passes wasmBinary, since its fetch reads no files).
export async function loadViewer(createViewerModule, options = {}) {
  return new Viewer(await createViewerModule(options));
}
