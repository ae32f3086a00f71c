// The library's calls as the page and the tests use them, over the
// WebAssembly module that viewer_module.cpp builds.
//
// Every call answers { ok: true, text | bytes } or { ok: false, report },
// where report is the library's own report for the file, as the tool would
// write it on standard error (without the final line feed).

const inputPath = '/input.utf';
const blobDir = '/blob';
const decoder = new TextDecoder();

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

  // The scan's JSON array of the tables in the file, [{ offset, name, rows, columns, size }]:
  // text, as the tool writes it, and the tables' offsets.
  scan() {
    const answer = this.answer(this.module._viewer_scan());
    return answer.ok ? { ...answer, offsets: JSON.parse(answer.text).map((table) => table.offset) } : answer;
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

  heapInUse() {
    return this.module._viewer_heap_in_use();
  }
}

// createViewerModule is the factory that viewer_module.js defines; options
// go to it as they are (node passes wasmBinary, since its fetch reads no files).
export async function loadViewer(createViewerModule, options = {}) {
  return new Viewer(await createViewerModule(options));
}
