#!/usr/bin/env bash
# Differential check of two builds of the tool:
#   bench/compare.sh [--json | --extract | --with FLAG...] OLD NEW [FILE...]
# Lists every FILE, the generated benchmark table of 2000 rows, the samples
# in the tree, and a set of small tables made here (every format,
# nesting, malformed headers and cells, and a table cut short at every length)
# with both builds, and compares standard output byte for byte, the exit
# status, and standard error with source line numbers masked. Prints each
# difference and exits 1 if there is one.
# With --json, OLD and NEW are two builds of the benchmark's utf_forms, and
# the JSON form is compared instead of the listing; with --extract, the
# extraction: what utf_forms writes and the whole tree that it makes.
# Each --with FLAG is given to both builds of the tool before the file, so
# that another of its outputs is compared the same way: --with --check,
# --with --annotate, --with --csv, --with --json ...
# Each output is held whole in a temporary directory: a FILE whose listing
# has no end in practice (fuzz/seeds/many_rows.utf claims four billion rows)
# fills the disk.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=listing
flags=()
case "${1:-}" in
  --json) mode=json; shift ;;
  --extract) mode=extract; shift ;;
  *)
    while [ "${1:-}" = --with ]; do
      flags+=("$2")
      shift 2
    done ;;
esac
old=$(realpath "$1")
new=$(realpath "$2")
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cases"

build=build-bench
if [ ! -x "$build/bench/make_bench_table" ]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" -j6 >/dev/null
fi
"$build/bench/make_bench_table" 2000 "$work/cases/bench-2000.utf" >/dev/null

python3 - "$work/cases" <<'EOF'
import struct, sys, os
out = sys.argv[1]
WIDTH = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 8, 8: 4, 10: 4, 11: 8}

def table(name, columns, rows, strings=(), data=b""):
    """columns: (type, name[, constant bytes]); rows: per-row value bytes, one list per row."""
    texts = bytearray()
    where = {}
    def text(s):
        if s not in where:
            where[s] = len(texts)
            texts.extend(s.encode() + b"\0")
        return where[s]
    text(name)
    schema = bytearray()
    for c in columns:
        schema += struct.pack(">BI", c[0], text(c[1]))
        if len(c) > 2:
            schema += c[2]
    for s in strings:
        text(s)
    width = sum(WIDTH.get(c[0] & 15, 0) for c in columns if c[0] >> 4 == 5)
    body = b"".join(b"".join(r) for r in rows)
    rows_offset = 32 + len(schema) - 8
    strings_offset = rows_offset + len(body)
    data_offset = strings_offset + len(texts)
    size = data_offset + len(data)
    head = b"@UTF" + struct.pack(">IIIIIHHI", size, rows_offset, strings_offset, data_offset, 0,
                                 len(columns), width, len(rows))
    return bytearray(head + schema + body + texts + data)

u8 = lambda v: struct.pack(">B", v)
u16 = lambda v: struct.pack(">H", v)
u32 = lambda v: struct.pack(">I", v & 0xffffffff)
u64 = lambda v: struct.pack(">Q", v)
f32 = lambda v: struct.pack(">f", v)
cell = lambda off, size: struct.pack(">II", off, size)

def save(name, data):
    with open(os.path.join(out, name + ".utf"), "wb") as f:
        f.write(data)

inner = table("Inner", [(0x52, "n"), (0x5a, "s")], [[u16(1), u32(6)], [u16(65535), u32(8)]], strings=["x"])
middle = table("Middle", [(0x50, "b"), (0x5b, "deep")], [[u8(9), cell(0, len(inner))]], data=bytes(inner))
blob = b"XYZW" + bytes(range(12))
data = bytes(middle) + blob
floats = [0.0, -0.0, 1.5, -2.25, 1e30, 3.4028234663852886e38, 1e-40, 1e-7, 123456.789, float("inf"),
          float("-inf"), float("nan")]
every = table("Every", [
    (0x30, "c0", u8(255)), (0x31, "c1", u8(7)), (0x32, "c2", u16(65535)), (0x33, "c3", u16(0)),
    (0x34, "c4", u32(-1)), (0x35, "c5", u32(-2147483648)), (0x36, "c6", u64(0)), (0x38, "c8", f32(0.5)),
    (0x3a, "c10", u32(0)), (0x3b, "c11", cell(len(middle), len(blob))),
    (0x50, "p0"), (0x51, "p1"), (0x52, "p2"), (0x53, "p3"), (0x54, "p4"), (0x55, "p5"), (0x56, "p6"),
    (0x1a, "undefined"), (0x17, "odd undefined"), (0x58, "p8"), (0x5a, "p10"), (0x5b, "p11"), (0x3a, "late", u32(1)),
], [[u8(i * 37 & 255), u8(255 - i), u16(i * 4099 & 65535), u16(65535 - i), u32(-i * 100003), u32(2147483647 - i),
     u64((1 << (i * 5 % 64)) - 1 if i else 0xffffffffffffffff), f32(floats[i % len(floats)]), u32(0 if i % 3 else 1),
     cell(0, len(middle)) if i % 4 == 0 else cell(len(middle), len(blob)) if i % 4 == 1 else cell(i, 0)]
    for i in range(12)], strings=["", "with \"quotes\" and\ttab"], data=data)
save("every", every)
save("every-at-20", b"\0" * 32 + every)

# Malformed tables, each from the sound one with a few bytes changed.
def poked(at, value, pack=u32, base=every):
    t = bytearray(base)
    t[at:at + len(pack(value))] = pack(value)
    return t
schema_at = 32
save("bad-class", poked(schema_at + 5 * 0, 0x70, u8, table("T", [(0x50, "a"), (0x52, "b")], [[u8(1), u16(2)]])))
small = table("T", [(0x50, "a"), (0x52, "b"), (0x5a, "s")], [[u8(1), u16(2), u32(0)], [u8(3), u16(4), u32(2)]])
save("bad-normal", poked(schema_at + 5, 0x57, u8, small))
save("bad-width", poked(26, 8, u16, small))
save("bad-name", poked(schema_at + 6, 1000, u32, small))
save("bad-table-name", poked(20, 1000, u32, small))
save("bad-string-cell", poked(small.find(u8(3) + u16(4)) + 3, 1000, u32, small))
save("bad-constant", table("T", [(0x37, "c", b"")], []))
save("bad-offsets", poked(16, 3, u32, small))
# Nested tables 70 deep, beyond what the walk follows.
deep = table("Leaf", [(0x50, "a")], [[u8(1)]])
for level in range(70):
    deep = table("Level%d" % level, [(0x5b, "down")], [[cell(0, len(deep))]], data=bytes(deep))
save("too-deep", deep)
# Texts longer than the listing's buffer: a table name, a column name and a
# string cell, beside short ones. Texts lie in the order that table() adds them.
lengths = [66000, 70000, 40, 60, 1, 80000]
offsets = [sum(n + 1 for n in lengths[:i]) for i in range(len(lengths))]
save("long-texts", table("T" * 66000, [(0x5a, "N" * 70000), (0x5a, "s" * 40), (0x30, "c" * 60, u8(1))],
                         [[u32(offsets[5]), u32(offsets[4])], [u32(offsets[4]), u32(offsets[1])]],
                         strings=["x", "L" * 80000]))
save("no-table", b"not a table at all, some bytes")
save("empty", b"")
save("no-rows", table("Empty", [(0x50, "a")], []))
save("no-columns", table("Nothing", [], [[], []]))
save("no-columns-bad-width", poked(26, 3, u16, table("Nothing", [], [[], []])))
# A table cut short at every length: each read in turn meets the end.
for n in range(len(every)):
    save("cut-%04d" % n, every[:n])
# Rows behind the string table, more of them than one read of rows brings in,
# cut short around where the reads of rows end and begin: the walk reaches
# its rows and meets the end in one of them.
def rows_last(name, columns, rows):
    t = table(name, columns, rows)
    rows_offset, strings_offset, data_offset = struct.unpack(">III", t[8:20])
    body = t[rows_offset + 8:strings_offset + 8]
    rest = t[strings_offset + 8:]
    moved = t[:rows_offset + 8] + rest + body
    shift = len(rest)
    moved[8:20] = struct.pack(">III", rows_offset + shift, strings_offset - len(body), data_offset - len(body))
    return moved, len(moved) - len(body)
many, rows_at = rows_last("Many", [(0x52, "id"), (0x55, "n"), (0x50, "b"), (0x5a, "s")],
                          [[u16(i * 13 & 65535), u32(i * 2654435761), u8(i % 251), u32(0 if i % 5 else 5)]
                           for i in range(8000)])
save("rows-last", many)
block = 64 * 1024
for n in sorted({rows_at, rows_at + 1, rows_at + 5, rows_at + 11, rows_at + 12, len(many) - 1, len(many) - 3}
                | set(range(rows_at + block - 24, rows_at + block + 24))):
    save("rows-last-cut-%06d" % n, many[:n])
EOF

status=0
differences=0
run() {  # run SIDE PROGRAM FILE [OFFSET]: SIDE.out, SIDE.err, SIDE.rc and, extracting, the tree SIDE.dir
  local side=$1 program=$2; shift 2
  local rc=0
  case $mode in
    listing) "$program" ${flags[@]+"${flags[@]}"} "$@" >"$work/$side.out" 2>"$work/$side.err" || rc=$? ;;
    json) "$program" json "$@" >"$work/$side.out" 2>"$work/$side.err" || rc=$? ;;
    extract)
      rm -rf "$work/$side.dir"
      "$program" extract "$work/$side.dir" "$@" >"$work/$side.out" 2>"$work/$side.err" || rc=$? ;;
  esac
  echo "$rc" >"$work/$side.rc"
}

same_trees() {
  [ "$mode" != extract ] && return 0
  [ -e "$work/old.dir" ] || [ -e "$work/new.dir" ] || return 0
  diff -r "$work/old.dir" "$work/new.dir" >/dev/null 2>&1
}

compare() {  # compare FILE [OFFSET]
  local name=$1; shift
  run old "$old" "$@"
  run new "$new" "$@"
  old_rc=$(cat "$work/old.rc")
  new_rc=$(cat "$work/new.rc")
  sed -E -i 's/^([a-z_]+):[0-9]+:/\1:N:/' "$work/old.err" "$work/new.err"
  if [ "$old_rc" != "$new_rc" ] || ! cmp -s "$work/old.out" "$work/new.out" || ! cmp -s "$work/old.err" "$work/new.err" ||
    ! same_trees; then
    differences=$((differences + 1))
    echo "DIFFERENT: $name (status $old_rc / $new_rc)"
    if [ "$differences" -le 5 ]; then
      diff <(cat "$work/old.out" "$work/old.err") <(cat "$work/new.out" "$work/new.err") | head -10 || true
    fi
    status=1
  fi
}

count=0
for file in "$work"/cases/*.utf samples/*.utf "$@"; do
  compare "$(basename "$file")" "$file"
  count=$((count + 1))
done
compare "every-at-20.utf 0x20" "$work/cases/every-at-20.utf" 0x20
compare "every.utf beyond its end" "$work/cases/every.utf" 100000
compare "every.utf at -1" "$work/cases/every.utf" -1
case $mode in listing) what="listings${flags[*]+ (${flags[*]})}" ;; json) what="JSON forms" ;; extract) what=extractions ;; esac
echo "compared $((count + 3)) $what: $([ $status = 0 ] && echo identical || echo DIFFERENCES)"
exit $status
