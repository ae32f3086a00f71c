"""The rowlens module against the tool: every value as `rowlens --json`
gives it, the scan as `--scan --json`, and the library's reports as
rowlens.Error. Run by ctest, which names the tool, the samples, the
program that writes the test tables and a work folder in the environment."""

import io
import json
import math
import os
import pathlib
import struct
import subprocess
import sys
import time

import pytest

import rowlens

TOOL = os.environ["ROWLENS"]
SAMPLES = pathlib.Path(os.environ["ROWLENS_SAMPLES"])
WORK = pathlib.Path(os.environ["ROWLENS_WORK"])


@pytest.fixture(scope="session")
def tables():
    WORK.mkdir(parents=True, exist_ok=True)
    subprocess.run([os.environ["ROWLENS_TEST_TABLES"], str(WORK)], check=True)
    return [SAMPLES / "items.utf", SAMPLES / "soundbank.utf", WORK / "every_code.utf", WORK / "nested.utf"]


def tool(*arguments, check=True):
    return subprocess.run([TOOL, *map(str, arguments)], capture_output=True, check=check)


def tool_json(*arguments):
    return json.loads(tool("--json", *arguments).stdout)


def expected_text(text):
    if isinstance(text, dict):
        return bytes.fromhex(text["bytes"])
    return text


def expected_float(value):
    if isinstance(value, str):
        magnitude = math.inf if "inf" in value else math.nan
        return -magnitude if value.startswith("-") else magnitude
    return struct.unpack(">f", struct.pack(">f", value))[0]


def assert_value(expected, value, code):
    if expected is None:
        assert value is None
    elif code == 8:
        want = expected_float(expected)
        assert type(value) is float
        if math.isnan(want):
            assert math.isnan(value)
        else:
            assert value == want
        # The sign of zeros and of NaNs as well.
        assert math.copysign(1.0, value) == math.copysign(1.0, want)
    elif code == 10:
        want = expected_text(expected)
        assert type(value) is type(want) and value == want
    elif code == 11:
        assert isinstance(value, rowlens.DataCell)
        assert (value.offset, value.size) == (expected["offset"], expected["size"])
        assert len(value.bytes) == value.size
        if "table" in expected:
            assert_table(expected["table"], value.table)
        else:
            assert value.table is None
    else:
        assert type(value) is int and value == expected


def assert_table(document, table):
    """The table, its columns and every row as the JSON form has them."""
    assert table.offset == document["offset"]
    assert table.name == expected_text(document["name"])
    for field in ("size", "rows_offset", "string_table_offset", "data_offset", "row_width", "row_count"):
        assert getattr(table, field) == document[field], field
    assert len(table.columns) == len(document["columns"])
    for column, entry in zip(table.columns, document["columns"]):
        assert column.name == expected_text(entry["name"])
        assert column.key == entry.get("key", entry["name"])
        assert (column.type, column.storage, column.code) == (entry["type"], entry["storage"], entry["code"])
        assert column.row_offset == entry.get("row_offset")
        assert_value(entry.get("value"), column.value, column.code)
    assert len(table) == len(document["rows"])
    codes = {column.key: column.code for column in table.columns}
    rows = list(table)
    assert len(rows) == len(document["rows"])
    for index, (row, expected) in enumerate(zip(rows, document["rows"])):
        assert list(row) == list(expected)
        for key, value in row.items():
            assert_value(expected[key], value, codes[key])
        assert table[index].keys() == row.keys()


def test_every_value_as_the_json_form_has_it(tables):
    for path in tables:
        table = rowlens.open(path)
        assert_table(tool_json(path), table)
        summary = tool_json("--summary", path)[0]
        assert (table.schema_offset, table.name) == (summary["schema_offset"], summary["name"])


def test_a_path_bytes_and_a_file_object_open_the_same_table(tables):
    path = SAMPLES / "soundbank.utf"
    document = tool_json(path)
    data = path.read_bytes()
    assert_table(document, rowlens.open(str(path)))
    assert_table(document, rowlens.open(data))
    assert_table(document, rowlens.open(bytearray(data)))
    with open(path, "rb") as file:
        assert_table(document, rowlens.open(file))
    # A file object is read from its position: the offset counts from there.
    stream = io.BytesIO(b"junk" + data)
    stream.read(4)
    assert_table(document, rowlens.open(stream))


def test_a_table_at_an_offset_and_in_a_data_cell(tables):
    path = SAMPLES / "soundbank.utf"
    outer = rowlens.open(path)
    cell = outer[0]["tracks"]
    data = path.read_bytes()
    assert cell.bytes == data[cell.position:cell.position + cell.size]
    assert cell.position == outer.offset + 8 + outer.data_offset + cell.offset
    assert_table(tool_json(path, cell.table.offset), rowlens.open(path, cell.table.offset))
    assert rowlens.open(path, offset=cell.table.offset).name == "Tracks"


def test_rows_by_index(tables):
    table = rowlens.open(SAMPLES / "items.utf")
    assert table[-1] == table[1] == {"id": 2, "label": "second"}
    assert table.row(0) == {"id": 1, "label": "first"}
    for index in (2, -3, 1 << 40):
        with pytest.raises(IndexError):
            table[index]
    # A row is the caller's own: changing it changes no later read.
    table[0]["id"] = 99
    assert table[0]["id"] == 1


def test_columns_as_arrays(tables):
    numpy = pytest.importorskip("numpy")
    dtypes = {0: numpy.uint8, 1: numpy.uint8, 2: numpy.uint16, 3: numpy.uint16, 4: numpy.int32, 5: numpy.int32,
              6: numpy.uint64, 8: numpy.float32}
    for path in tables:
        table = rowlens.open(path)
        for column in table.columns:
            values = table.column(column.key)
            assert isinstance(values, numpy.ndarray) and len(values) == len(table)
            by_rows = [row[column.key] for row in table]
            if column.storage != "undefined" and column.code in dtypes:
                assert values.dtype == dtypes[column.code], column.key
                for got, want in zip(values.tolist(), by_rows):
                    assert got == want or (math.isnan(got) and math.isnan(want))
            else:
                assert values.dtype == object
                assert [type(v) for v in values] == [type(v) for v in by_rows]
                if column.code == 11 and column.storage != "undefined":
                    assert [(v.offset, v.size) for v in values] == [(v.offset, v.size) for v in by_rows]
                else:
                    assert list(values) == by_rows, column.key
    with pytest.raises(KeyError):
        rowlens.open(SAMPLES / "items.utf").column("missing")


def test_a_column_without_numpy_is_a_list():
    script = ("import sys; sys.modules['numpy'] = None\n"
              "import rowlens\n"
              f"t = rowlens.open({str(SAMPLES / 'soundbank.utf')!r})\n"
              "print(t.column('sample_count'), t.column('name'))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == "[4410, 2646000, 0] ['button_click', 'menu_loop', 'error_beep']\n"


def test_scan_as_the_tool_scans(tables):
    container = WORK / "container.bin"
    parts = [bytes(range(256)) * 3, (SAMPLES / "items.utf").read_bytes(), b"@UTF" + b"\xff" * 60,
             (SAMPLES / "soundbank.utf").read_bytes(), b"\0" * 17]
    container.write_bytes(b"".join(parts))
    for path in (container, SAMPLES / "soundbank.utf"):
        expected = tool_json("--scan", path)
        hits = rowlens.scan(path)
        assert len(hits) == len(expected) > 0
        for hit, entry in zip(hits, expected):
            assert hit.name == expected_text(entry["name"])
            for field in ("offset", "rows", "columns", "size", "extent", "depth", "parent"):
                assert getattr(hit, field) == entry[field], field
    assert rowlens.scan(container.read_bytes())[0].offset == 768


def report_of(*arguments):
    """The tool's report on standard error, without its line feed."""
    done = tool(*arguments, check=False)
    assert done.returncode == 1
    return done.stderr.decode().rstrip("\n")


def test_a_report_is_an_error_with_its_fields(tables):
    cut = WORK / "cut.utf"
    # The outer table whole, the table in its first data cell cut short.
    cut.write_bytes((SAMPLES / "soundbank.utf").read_bytes()[:400])
    table = rowlens.open(cut)
    with pytest.raises(rowlens.Error) as caught:
        table[0]
    error = caught.value
    assert str(error) == report_of("--json", cut)
    assert (error.module, error.function, error.text) == ("util", "get_32_be", "fread: unexpected EOF")
    assert error.line > 0
    # The interpreter goes on, and so does the table: the next call reports again.
    with pytest.raises(rowlens.Error):
        list(table)
    assert rowlens.open(SAMPLES / "items.utf")[1]["label"] == "second"


def test_errors_of_the_caller():
    with pytest.raises(FileNotFoundError):
        rowlens.open(WORK / "no such file")
    with pytest.raises(ValueError):
        rowlens.open(SAMPLES / "items.utf", 1)
    with pytest.raises(ValueError):
        rowlens.open(SAMPLES / "items.utf", -1)
    with pytest.raises(TypeError):
        rowlens.open(12)
    with pytest.raises(TypeError):
        rowlens.open(io.StringIO("@UTF"))


def utf_table(name, columns, rows, row_count, row_width, data=b""):
    """A table's bytes: columns are (type byte, name, constant bytes)."""
    strings = b"<NULL>\0"
    offsets = {}
    for text in [name] + [column[1] for column in columns]:
        offsets[text] = len(strings)
        strings += text.encode() + b"\0"
    schema = b"".join(struct.pack(">BI", kind, offsets[text]) + constant for kind, text, constant in columns)
    rows_offset = 24 + len(schema)
    strings_offset = rows_offset + len(rows)
    data_offset = strings_offset + len(strings)
    header = b"@UTF" + struct.pack(">IIIIIHHI", data_offset + len(data), rows_offset, strings_offset, data_offset,
                                   offsets[name], len(columns), row_width, row_count)
    return header + schema + rows + strings + data


def shared_levels(depth):
    """Each level's two rows name the same table of the level below: its JSON
    form repeats the bottom table 2 ** depth times."""
    table = utf_table("Bottom", [(0x50, "n", b"")], b"\x07", 1, 1)
    for level in range(depth):
        cell = struct.pack(">II", 0, len(table))
        table = utf_table(f"Level{level}", [(0x5B, "d", b"")], cell * 2, 2, 8, table)
    return table


def test_a_hostile_file_meets_the_expansion_guard():
    bomb = WORK / "shared_levels.utf"
    bomb.write_bytes(shared_levels(26))
    table = rowlens.open(bomb)
    assert len(table) == 2
    started = time.monotonic()
    with pytest.raises(rowlens.Error) as caught:
        table[0]
    assert time.monotonic() - started < 30
    assert caught.value.text.startswith("the table repeats its bytes far beyond the file's size")
    assert str(caught.value) == report_of("--json", bomb)
    # The scan reads each table once, whatever names it.
    assert len(rowlens.scan(bomb)) == 27


def test_rows_without_a_width_meet_the_guard_before_a_column_is_made():
    inner = utf_table("Inner", [(0x50, "n", b"")], b"\x07", 1, 1)
    claimed = 0xFFFFFFFF
    many = WORK / "rows_without_width.utf"
    many.write_bytes(utf_table("Many", [(0x3B, "c", struct.pack(">II", 0, len(inner)))], b"", claimed, 0, inner))
    table = rowlens.open(many)
    assert len(table) == claimed
    assert table[claimed - 1]["c"].table.name == "Inner"
    with pytest.raises(rowlens.Error) as caught:
        table.column("c")
    assert caught.value.text.startswith("the table repeats its bytes far beyond the file's size")
    assert str(caught.value) == report_of("--csv", "--columns", "c", many)


def test_documentation():
    assert "offset" in rowlens.open.__doc__ and "ScanHit" in rowlens.scan.__doc__
    assert rowlens.Error.__doc__ and rowlens.Table.column.__doc__
    stubs = pathlib.Path(rowlens.__file__).with_name("__init__.pyi").read_text()
    for name in rowlens.__all__:
        assert f"def {name}(" in stubs or f"class {name}" in stubs, name
