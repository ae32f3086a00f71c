"""Read @UTF tables: big-endian binary tables with typed columns.

    import rowlens
    t = rowlens.open("samples/items.utf")
    t.name, len(t), [c.key for c in t.columns]
    for row in t:
        print(row["id"], row["label"])
    ids = t.column("id")            # a NumPy array where numpy is installed
    for hit in rowlens.scan("archive.bin"):
        print(hit.offset, hit.name)
    t.set(0, "id", 7); t.insert_row(1, {"id": 8}); t.delete_row(2)
    t.save("edited.utf")            # as --pack of the same edit of table.json
    rowlens.check("archive.bin")    # the layout's problems, as --check --json
    rowlens.diff("a.utf", "b.utf")  # the changes, as --diff --json

The tables are read by the rowlens library itself, with its checks: a
malformed table, or one that repeats its bytes far beyond the file's size,
raises rowlens.Error and never ends the interpreter.
"""

import json as _json

from ._error import Error
from . import _rowlens
from ._rowlens import Column, DataCell, RowIterator, ScanHit, Table

__all__ = ["Change", "Column", "DataCell", "Error", "Problem", "ScanHit", "Table", "check", "check_count", "diff", "open", "scan"]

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
    ``t[i]`` (a row as a dict of keys to values), iteration over the rows,
    ``t.column(key)`` and ``t.to_pandas()``; and the edits ``t.set(row,
    key, value)``, ``t.insert_row(at, mapping)`` and ``t.delete_row(i)``,
    made through the library's edit model and shown by every read after
    them, then ``t.save(path)`` (the bytes of ``--pack`` of the same edit)
    or ``t.save_into(path, offset)`` (the write-back of ``--pack DIR FILE
    OFFSET``, refusals raising rowlens.Error).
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


class Problem:
    """A fault of a table's layout, an object of ``rowlens --check --json``.

    ``table`` is the offset of the table that holds it, ``row``, ``column``
    and ``column_name`` where it lies (None where it is not in a row or a
    column), ``field`` what is wrong, ``byte`` the position in the file of
    the byte that holds it, and ``text`` the check's own words.
    """

    __slots__ = ("table", "row", "column", "column_name", "field", "byte", "text")

    def __init__(self, fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __eq__(self, other):
        return isinstance(other, Problem) and all(getattr(self, n) == getattr(other, n) for n in self.__slots__)

    def __repr__(self):
        return "<rowlens.Problem at byte %r: %s>" % (self.byte, self.text)


def check(file, offset=0):
    """Every fault of the layout of the table at ``offset`` of ``file`` and of
    the tables in its data cells, as ``rowlens --check --json`` finds them.

    ``file`` is a path, bytes or a binary file object. Returns a list of
    Problem, empty for a sound table; as the tool, it holds the first
    hundred problems only (``check_count`` gives them all).
    """
    return [Problem(p) for p in _json.loads(_rowlens._check_json(file, offset))["problems"]]


def check_count(file, offset=0):
    """The count of the faults that ``check`` finds, past the first hundred too."""
    return _json.loads(_rowlens._check_json(file, offset))["count"]


class Change:
    """A change from one table to another, an object of ``rowlens --diff --json``.

    ``path`` names where it is (``"Items.label[2]"``), ``kind`` what changed
    (``"cell"``, ``"row_added"``, ``"column_removed"``, ...), ``at`` the
    path's steps as dicts, and ``old`` and ``new`` the values on either side
    as the JSON form writes them (None for a side that does not hold it).
    """

    __slots__ = ("path", "kind", "at", "old", "new", "fields")

    def __init__(self, fields):
        self.fields = fields
        self.path = fields.get("path")
        self.kind = fields.get("kind")
        self.at = fields.get("at")
        self.old = fields.get("old")
        self.new = fields.get("new")

    def __eq__(self, other):
        return isinstance(other, Change) and self.fields == other.fields

    def __repr__(self):
        return "<rowlens.Change %s %s>" % (self.kind, self.path)


def diff(a, b, key=None, offset_a=0, offset_b=0):
    """The changes from the table of ``a`` to the table of ``b``, as
    ``rowlens --diff --json`` finds them.

    ``a`` and ``b`` are paths, bytes or binary file objects; ``key`` a
    column's key, or a list of them, whose values match rows (by index
    where None). Returns a list of Change, empty where the tables are the
    same.
    """
    if key is None:
        keys = []
    elif isinstance(key, str):
        keys = [key]
    else:
        keys = list(key)
    document = _json.loads(_rowlens._diff_json(a, offset_a, b, offset_b, keys))
    return [Change(c) for c in document["changes"]]


def _to_pandas(self):
    """The table as a pandas DataFrame, a column of ``t.column(key)`` for each
    key in schema order. Raises ImportError where pandas is not installed."""
    import pandas

    return pandas.DataFrame({key: self.column(key) for key in self.keys()}, columns=self.keys())


Table.to_pandas = _to_pandas
