"""Reads the tool's CSV back with Python's csv module, and its TSV by the
escapes that the README states, and compares every cell with the value that
--json gives for it.

    read_back.py ROWLENS MAKE_TEST_TABLES SCRATCH [TABLE...]

The tables that MAKE_TEST_TABLES writes into SCRATCH are read besides the
TABLEs given. Prints one line per mismatch and exits 1 if there was any."""
import csv
import io
import json
import os
import subprocess
import sys


class FloatText(str):
    """A JSON number with a fraction or exponent, kept as its text."""


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True).stdout


def text_bytes(value):
    """The bytes of a text of the JSON form: a string, or {"bytes": hex}."""
    if isinstance(value, dict):
        return bytes.fromhex(value["bytes"])
    return value.encode("utf-8")


def csv_text(value):
    if isinstance(value, dict):
        return json.dumps(value, separators=(",", ":"))
    return value


def tsv_unescape(field):
    """The bytes of a TSV field: \\t \\n \\r \\\\ and \\xHH undone."""
    out = bytearray()
    raw = field.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i:i + 1] != b"\\":
            out.append(raw[i])
            i += 1
            continue
        code = raw[i + 1:i + 2]
        if code == b"x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out += {b"t": b"\t", b"n": b"\n", b"r": b"\r", b"\\": b"\\"}[code]
            i += 2
    return bytes(out)


def expected_cell(value, as_text):
    """A cell as the README's rule makes it from the JSON value: as_text
    turns a text of the JSON form into the cell's form."""
    if value is None:
        return as_text("")
    if isinstance(value, bool):
        raise ValueError("no JSON value of the form is a boolean")
    if isinstance(value, (int, FloatText)):
        return as_text(str(value))
    if isinstance(value, dict) and "offset" in value:
        inside = value.get("table")
        if inside is None:
            return as_text(f"{value['size']}@{value['offset']}")
        rows = inside["row_count"]
        suffix = f" ({rows} row)" if rows == 1 else f" ({rows} rows)"
        name = inside["name"]
        if isinstance(name, dict):  # not UTF-8: the whole cell is a text that is not
            return as_text({"bytes": (text_bytes(name) + suffix.encode()).hex()})
        return as_text(name + suffix)
    return as_text(value)


def compare(tool, path):
    problems = []
    doc = json.loads(run(tool, "--json", path), parse_float=FloatText)
    keys = [c.get("key", c["name"]) for c in doc["columns"]]

    table = list(csv.reader(io.StringIO(run(tool, "--csv", path).decode("utf-8"), newline="")))
    want = [keys] + [[expected_cell(row[k], csv_text) for k in keys] for row in doc["rows"]]
    if table != want:
        problems.append(f"{path}: CSV\n  read  {table}\n  wanted {want}")

    lines = run(tool, "--tsv", path).split(b"\n")
    if lines[-1] != b"":
        problems.append(f"{path}: TSV does not end in a line feed")
    fields = [[tsv_unescape(f.decode("utf-8", "surrogateescape")) for f in line.split(b"\t")] for line in lines[:-1]]
    want = [[k.encode() for k in keys]] + [[expected_cell(row[k], text_bytes) for k in keys] for row in doc["rows"]]
    if fields != want:
        problems.append(f"{path}: TSV\n  read  {fields}\n  wanted {want}")
    return problems


def main():
    tool, make_tables, scratch, *tables = sys.argv[1:]
    os.makedirs(scratch, exist_ok=True)
    subprocess.run([make_tables, scratch], check=True)
    tables += [os.path.join(scratch, name) for name in sorted(os.listdir(scratch)) if name.endswith(".utf")]
    failed = 0
    for path in tables:
        problems = compare(tool, path)
        failed += 1 if problems else 0
        for problem in problems:
            print(problem)
    print(f"{len(tables) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
