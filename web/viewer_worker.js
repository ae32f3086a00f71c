// The library's module, in a worker of its own, so that a long call (a scan,
// a hostile table, a big text) never holds up the page, and the page can end
// it by ending the worker. The file is read where it lies, a slice at a
// time, through the worker file system: a file of any size opens, and the
// memory is that of the rows asked for.
importScripts('viewer_module.js');

const loading = (async () => {
  const { Viewer } = await import('./viewer_api.js');
  const module = await createViewerModule({
    onProgress: (done, total) => postMessage({ progress: { done, total } }),
  });
  return new Viewer(module);
})();

const calls = {
  ready: () => ({ ok: true }),
  open: (viewer, blob) => viewer.openBlob(blob),
  rowsJson: (viewer, ...args) => viewer.rowsJson(...args),
  tableJson: (viewer, ...args) => viewer.tableJson(...args),
  summary: (viewer, ...args) => viewer.summary(...args),
  bytes: (viewer, ...args) => viewer.bytes(...args),
  // The first bytes of many data cells, for one page of rows, in one message.
  bytesMany: (viewer, spans) => ({ ok: true, answers: spans.map(([position, count]) => viewer.bytes(position, count)) }),
  scan: (viewer) => viewer.scan(),
  check: (viewer, offset) => viewer.check(offset),
  view: (viewer, ...args) => viewer.view(...args),
  // Single rows of a table, scattered as a sorted view has them, in one message.
  rowsMany: (viewer, offset, rows) => ({ ok: true, answers: rows.map((row) => viewer.rowsJson(offset, row, 1)) }),
  packEdited: (viewer, ...args) => viewer.packEdited(...args),
  checkValue: (viewer, ...args) => viewer.checkValue(...args),
};

onmessage = async ({ data: { id, call, args } }) => {
  let answer;
  try {
    answer = calls[call](await loading, ...args);
  } catch (error) {
    // What the library does not report: a file that the browser cannot read, a module that did not load.
    answer = { ok: false, report: `viewer: ${error?.message ?? error}` };
  }
  const buffers = [answer.bytes, answer.rows, ...(answer.answers ?? []).map((each) => each.bytes)]
    .filter((bytes) => bytes).map((bytes) => bytes.buffer);
  postMessage({ id, answer }, buffers);
};
