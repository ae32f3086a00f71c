"""Read @UTF tables: big-endian binary tables with typed columns.

    import rowlens
    t = rowlens.open("samples/items.utf")
    t.name, len(t), [c.key for c in t.columns]
    for row in t:
        print(row["id"], row["label"])
    ids = t.column("id")            # a NumPy array where numpy is installed
    for hit in rowlens.scan("archive.bin"):
        print(hit.offset, hit.name)

The tables are read by the rowlens library itself, with its checks: a
malformed table, or one that repeats its bytes far beyond the file's size,
raises rowlens.Error and never ends the interpreter.
"""

from ._error import Error
from . import _rowlens
from ._rowlens import Column, DataCell, RowIterator, ScanHit, Table

__all__ = ["Column", "DataCell", "Error", "ScanHit", "Table", "open", "scan"]

#: The library's version, as the tool's banner says it ("0.7 beta 3").
version = _rowlens.version


def open(file, offset=0):
    """Open the @UTF table whose magic stands at byte ``offset`` of ``file``.

    ``file`` is a path (str or os.PathLike), bytes-like data, or a binary
    file object, which is read from its position to its end (``offset``
    then counts from that position). Raises OSError for a path that cannot
    be opened, ValueError where no table starts at ``offset``, and
    rowlens.Error for a table that the library refuses.

    The Table gives the header summary (``name``, ``size``,
    ``schema_offset``, ``rows_offset``, ``string_table_offset``,
    ``data_offset``, ``row_width``, ``row_count``), ``columns``, ``len(t)``,
    ``t[i]`` (a row as a dict of keys to values), iteration over the rows
    and ``t.column(key)``.
    """
    return _rowlens.open(file, offset)


def scan(file):
    """Every table found in ``file`` (a path, bytes or a binary file object).

    Returns a list of ScanHit in file order, tables inside other tables'
    data cells included: each with ``offset``, ``name``, ``rows``,
    ``columns``, ``size``, ``extent``, ``depth`` and ``parent`` (None at
    depth 0), the objects of ``rowlens --scan --json``.
    """
    return _rowlens.scan(file)
