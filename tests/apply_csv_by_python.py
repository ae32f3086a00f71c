"""Edits the tool's CSV with Python's csv module, as a program or a
spreadsheet's export would, reads it back with --apply-csv, and compares the
table with what --pack makes of the same edit made in table.json.

    apply_csv_by_python.py ROWLENS SCRATCH TABLE

Prints what differs and exits 1 if anything did."""
import csv
import io
import json
import os
import shutil
import subprocess
import sys


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True).stdout


def drop_layouts(value):
    if isinstance(value, dict):
        value.pop("layout", None)
        for member in value.values():
            drop_layouts(member)
    elif isinstance(value, list):
        for element in value:
            drop_layouts(element)


def main():
    tool, scratch, table = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    rows = list(csv.reader(io.StringIO(run(tool, "--csv", table).decode("utf-8"), newline="")))
    keys = rows[0]
    name, volume = keys.index("name"), keys.index("volume")
    rows[2][name] = 'menu, loop "two"'
    rows[2][volume] = "0.5"
    failures = 0
    # By index, and by key with the rows in reverse order; LF line ends, as
    # a program writes them.
    for label, edited_rows, key in (("by index", rows, []), ("by key", [rows[0]] + rows[:0:-1], ["--key", "cue_id"])):
        edited = os.path.join(scratch, "edited.csv")
        with open(edited, "w", newline="", encoding="utf-8") as out:
            csv.writer(out, lineterminator="\n").writerows(edited_rows)
        applied = os.path.join(scratch, "applied.utf")
        if os.path.exists(applied):
            os.remove(applied)
        run(tool, "--apply-csv", edited, *key, "--output", applied, table)

        folder = os.path.join(scratch, "folder")
        shutil.rmtree(folder, ignore_errors=True)
        run(tool, "--extract", folder, table)
        with open(os.path.join(folder, "table.json"), encoding="utf-8") as document:
            form = json.load(document)
        drop_layouts(form)
        form["rows"][1]["name"] = 'menu, loop "two"'
        form["rows"][1]["volume"] = 0.5
        with open(os.path.join(folder, "table.json"), "w", encoding="utf-8") as document:
            json.dump(form, document)
        packed = os.path.join(scratch, "packed.utf")
        if os.path.exists(packed):
            os.remove(packed)
        run(tool, "--pack", folder, packed)

        with open(applied, "rb") as a, open(packed, "rb") as p:
            if a.read() != p.read():
                print(f"{label}: --apply-csv's table differs from --pack's of the same edit")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
