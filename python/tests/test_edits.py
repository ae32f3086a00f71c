"""Edits through the library's edit model against `rowlens --pack` of the
same edit made by hand in table.json, the write-back's rules, and check and
diff against the tool's JSON documents."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

import rowlens

TOOL = os.environ["ROWLENS"]
SAMPLES = pathlib.Path(os.environ["ROWLENS_SAMPLES"])
WORK = pathlib.Path(os.environ["ROWLENS_WORK"]) / "edits"


@pytest.fixture
def work(request):
    folder = WORK / request.node.name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def tool(*arguments, check=True):
    return subprocess.run([TOOL, *map(str, arguments)], capture_output=True, check=check)


def drop_layouts(value):
    if isinstance(value, dict):
        value.pop("layout", None)
        for member in value.values():
            drop_layouts(member)
    elif isinstance(value, list):
        for element in value:
            drop_layouts(element)


def packed_by_hand(path, folder, edit):
    """The bytes that --pack makes of path's extraction once edit(form, dir)
    has changed its table.json. The recorded layout is left out: an edited
    table is laid out by the packer's own rules."""
    extracted = folder / "extracted"
    tool("--extract", extracted, path)
    form_path = extracted / "table.json"
    form = json.loads(form_path.read_text())
    drop_layouts(form)
    edit(form, extracted)
    form_path.write_text(json.dumps(form))
    packed = folder / "packed.utf"
    tool("--pack", extracted, packed)
    return packed.read_bytes()


def new_cell(folder, data):
    (folder / "new.bin").write_bytes(data)
    return {"file": "new.bin"}


SOUNDBANK = SAMPLES / "soundbank.utf"
ITEMS = SAMPLES / "items.utf"

# (what, file, the edit through the module, the same edit of the form by hand)
EDITS = [
    ("an integer", ITEMS, lambda t: t.set(1, "id", 42), lambda f, d: f["rows"][1].update(id=42)),
    ("a text", ITEMS, lambda t: t.set(0, "label", "changed"), lambda f, d: f["rows"][0].update(label="changed")),
    ("a text of bytes that are not UTF-8", ITEMS, lambda t: t.set(-1, "label", b"\xfe\xff"),
     lambda f, d: f["rows"][1].update(label={"bytes": "feff"})),
    ("a 64-bit integer", SOUNDBANK, lambda t: t.set(2, "sample_count", (1 << 64) - 1),
     lambda f, d: f["rows"][2].update(sample_count=(1 << 64) - 1)),
    ("a negative integer", SOUNDBANK, lambda t: t.set(0, "pitch_cents", -1200),
     lambda f, d: f["rows"][0].update(pitch_cents=-1200)),
    ("a float", SOUNDBANK, lambda t: t.set(1, "volume", 0.35), lambda f, d: f["rows"][1].update(volume=0.35)),
    ("a float that is not finite", SOUNDBANK, lambda t: t.set(1, "volume", float("-inf")),
     lambda f, d: f["rows"][1].update(volume="-inf")),
    ("a row inserted", ITEMS, lambda t: t.insert_row(1, {"id": 9, "label": "new"}),
     lambda f, d: f["rows"].insert(1, {"id": 9, "label": "new"})),
    ("a row inserted last with no values", ITEMS, lambda t: t.insert_row(len(t)),
     lambda f, d: f["rows"].append({"id": 0, "label": ""})),
    ("a row deleted", SOUNDBANK, lambda t: t.delete_row(0), lambda f, d: f["rows"].pop(0)),
    ("a data cell's bytes", SOUNDBANK, lambda t: t.set(1, "tracks", b"\x01\x02\x03"),
     lambda f, d: f["rows"][1].update(tracks=new_cell(d, b"\x01\x02\x03"))),
]


@pytest.mark.parametrize("what,path,edit,by_hand", EDITS, ids=[e[0] for e in EDITS])
def test_an_edit_saves_as_pack_of_the_same_edit(work, what, path, edit, by_hand):
    table = rowlens.open(path)
    edit(table)
    saved = work / "saved.utf"
    table.save(saved)
    assert saved.read_bytes() == packed_by_hand(path, work, by_hand)
    # Reading the table after the edit shows it, as the saved file has it.
    saved_rows = list(rowlens.open(saved))
    assert len(table) == len(saved_rows)
    for row, saved_row in zip(table, saved_rows):
        assert row.keys() == saved_row.keys()
        for key, value in row.items():
            if isinstance(value, rowlens.DataCell):
                assert value.bytes == saved_row[key].bytes
            elif value == value:  # NaN aside
                assert value == saved_row[key], key


def test_reads_after_edits_show_them():
    table = rowlens.open(ITEMS)
    table.set(0, "label", "one")
    assert table[0] == {"id": 1, "label": "one"}
    table.insert_row(0, {"label": b"\xff"})
    assert table.edited and len(table) == 3
    assert list(table) == [{"id": 0, "label": b"\xff"}, {"id": 1, "label": "one"}, {"id": 2, "label": "second"}]
    table.delete_row(-1)
    assert list(table.column("id")) == [0, 1]
    # The file itself is as it was.
    assert list(rowlens.open(ITEMS)) == [{"id": 1, "label": "first"}, {"id": 2, "label": "second"}]


def test_a_refused_edit_changes_nothing():
    table = rowlens.open(SOUNDBANK)
    before = [dict(row) for row in table if row.pop("tracks")]
    refused = [
        (ValueError, lambda: table.set(0, "cue_id", 1 << 16), "out of range for its type \\(0 to 65535\\)"),
        (ValueError, lambda: table.set(0, "pitch_cents", -(1 << 31) - 1), "out of range"),
        (ValueError, lambda: table.set(0, "sample_count", 1 << 64), "out of range"),
        (ValueError, lambda: table.set(0, "pitch_cents", -(1 << 80)), "out of range"),
        (ValueError, lambda: table.set(0, "priority", "x"), "must be a number"),
        (ValueError, lambda: table.set(0, "name", "a\0b"), "zero byte"),
        (ValueError, lambda: table.set(0, "volume", 1e39), "out of range for a single-precision float"),
        (ValueError, lambda: table.set(0, "version", 4), "per-row"),
        (ValueError, lambda: table.insert_row(0, {"cue_id": 1, "priority": 256}), "out of range"),
        (TypeError, lambda: table.set(0, "tracks", 5), "bytes-like"),
        (TypeError, lambda: table.set(0, "name", [1]), "not list"),
        (KeyError, lambda: table.set(0, "missing", 1), "missing"),
        (KeyError, lambda: table.insert_row(0, {"missing": 1}), "missing"),
        (IndexError, lambda: table.set(3, "cue_id", 1), "out of range"),
        (IndexError, lambda: table.insert_row(4), "out of range"),
        (IndexError, lambda: table.delete_row(-4), "out of range"),
    ]
    for kind, edit, pattern in refused:
        with pytest.raises(kind, match=pattern):
            edit()
    assert [dict(row) for row in table if row.pop("tracks")] == before


def archive(folder, table_bytes):
    """A file holding the table between bytes of its own."""
    path = folder / "archive.bin"
    before, after = b"\xee" * 16, b"\xdd" * 5
    path.write_bytes(before + table_bytes + after)
    return path, before, after


def test_save_into_writes_back_as_pack_at_an_offset(work):
    path, before, after = archive(work, ITEMS.read_bytes())
    table = rowlens.open(path, 16)
    table.set(1, "id", 7)
    assert table.save_into(path, 16) == 16
    edited = work / "edited.utf"
    table.save(edited)
    assert path.read_bytes() == before + edited.read_bytes() + after

    # As --pack DIR FILE OFFSET does with the same edit by hand.
    (work / "tool").mkdir()
    by_tool, _, _ = archive(work / "tool", ITEMS.read_bytes())
    extracted = work / "extracted"
    tool("--extract", extracted, by_tool, 16)
    form = json.loads((extracted / "table.json").read_text())
    drop_layouts(form)
    form["rows"][1]["id"] = 7
    (extracted / "table.json").write_text(json.dumps(form))
    tool("--pack", extracted, by_tool, 16)
    assert by_tool.read_bytes() == path.read_bytes()


def test_save_into_refuses_another_table(work):
    path, before, _ = archive(work, ITEMS.read_bytes())
    table = rowlens.open(path, 16)
    table.set(0, "id", 5)
    other = before + SOUNDBANK.read_bytes()
    path.write_bytes(other)
    with pytest.raises(rowlens.Error) as caught:
        table.save_into(path, 16)
    assert caught.value.function == "write_back"
    assert "is \"SoundBank\"" in caught.value.text and caught.value.text.endswith("force writes it there")
    assert path.read_bytes() == other
    table.save_into(path, 16, force=True)
    assert rowlens.open(path, 16)[0] == {"id": 5, "label": "first"}


def test_save_into_refuses_a_table_that_outgrows_its_place(work):
    path = work / "grown.utf"
    original = ITEMS.read_bytes()
    path.write_bytes(original)
    table = rowlens.open(path)
    table.set(0, "label", "w" * 300)
    with pytest.raises(rowlens.Error, match="does not fit"):
        table.save_into(path, 0)
    assert path.read_bytes() == original
    assert table.save_into(path, 0, append=True) == 0x800
    assert rowlens.open(path, 0x800)[0]["label"] == "w" * 300
    assert path.read_bytes()[:len(original)] == original


def test_save_refuses_an_existing_file(work):
    saved = work / "saved.utf"
    saved.write_bytes(b"keep")
    table = rowlens.open(ITEMS)
    with pytest.raises(rowlens.Error, match="the file exists; force replaces it"):
        table.save(saved)
    assert saved.read_bytes() == b"keep"
    table.save(saved, force=True)
    assert saved.read_bytes() == ITEMS.read_bytes()


def damaged(folder):
    """The sample bank with a row's text and a data cell pointing past their areas."""
    data = bytearray(SOUNDBANK.read_bytes())
    table = rowlens.open(SOUNDBANK)
    rows_at = table.offset + 8 + table.rows_offset
    name_at = rows_at + table.row_width + next(c.row_offset for c in table.columns if c.key == "name")
    data[name_at:name_at + 4] = b"\x00\x00\xff\xf0"
    tracks_at = rows_at + next(c.row_offset for c in table.columns if c.key == "tracks")
    data[tracks_at:tracks_at + 4] = b"\x00\x0f\xff\xff"
    path = folder / "damaged.utf"
    path.write_bytes(bytes(data))
    return path


def test_check_as_the_tool_checks(work):
    path = damaged(work)
    for file, offset in ((path, 0), (SOUNDBANK, 0), (SOUNDBANK, rowlens.open(SOUNDBANK)[0]["tracks"].table.offset)):
        expected = json.loads(tool("--check", "--json", file, offset, check=False).stdout)
        problems = rowlens.check(file, offset)
        assert [{name: getattr(p, name) for name in rowlens.Problem.__slots__} for p in problems] == [
            {name: entry.get(name) for name in rowlens.Problem.__slots__} for entry in expected["problems"]]
        assert rowlens.check_count(file, offset) == expected["count"]
    assert len(rowlens.check(path)) >= 2
    assert rowlens.check(path.read_bytes()) == rowlens.check(path)


def test_diff_as_the_tool_compares(work):
    table = rowlens.open(SOUNDBANK)
    table.set(1, "name", "renamed")
    table.delete_row(0)
    table.insert_row(1, {"cue_id": 500, "name": b"\xff"})
    edited = work / "edited.utf"
    table.save(edited)
    for key, arguments in ((None, []), ("cue_id", ["--key", "cue_id"]), (["cue_id", "name"], ["--key", "cue_id", "--key", "name"])):
        done = tool("--diff", "--json", *arguments, SOUNDBANK, edited, check=False)
        assert done.returncode == 1
        expected = json.loads(done.stdout)["changes"]
        changes = rowlens.diff(SOUNDBANK, edited, key=key)
        assert [c.fields for c in changes] == expected
        assert [(c.path, c.kind, c.at, c.old, c.new) for c in changes] == [
            (e["path"], e["kind"], e["at"], e["old"], e["new"]) for e in expected]
    assert rowlens.diff(SOUNDBANK, SOUNDBANK.read_bytes()) == []
    with pytest.raises(rowlens.Error):
        rowlens.diff(SOUNDBANK, edited, key="missing")


def test_to_pandas():
    pandas = pytest.importorskip("pandas")
    table = rowlens.open(SOUNDBANK)
    frame = table.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == table.keys() and len(frame) == len(table)
    assert frame["sample_count"].tolist() == list(table.column("sample_count"))
