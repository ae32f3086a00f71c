#!/usr/bin/env bash
# Benchmark of the listing, the JSON form and the lookups on big generated tables:
#   bench/run.sh [ROWS [CALLGRIND_ROWS]]     (defaults 1000000 and 100000)
# Builds the tool and the benchmark's programs with the release preset (-O2,
# no debug information) in build-bench/, generates the tables there, then prints
#   1. one hyperfine run: the listing to /dev/null, the listing into a pipe,
#      xxd on the same file, the JSON form to /dev/null (rowlens --json, or
#      utf_forms where the tool has no --json), the CSV and TSV forms, the
#      check, the annotated dump, lookups of row 0, the middle row and the
#      last row; each mode's time beside its comparison's;
#   2. the listing's system calls (strace -c -f), against its budget;
#   3. instructions per listing line under callgrind, on the smaller table;
#   4. instructions per lookup under callgrind, the same for every row;
#   5. the scan of a 512 MiB container of random bytes holding a few hundred
#      tables, against grep -c -a -F @UTF on the same file, and its peak
#      resident size;
#   6. the tool's --extract, --pack and --check of the big table: time and
#      peak memory (GNU time), the pack's time against the extraction's (a
#      ratio of hyperfine's medians) and its peak against the size of
#      table.json, a write-back into a sparse
#      container of 4 GiB, and whether pack, extract, pack gives the same bytes;
#   7. --diff of the big table against a copy with three cells changed: rows
#      matched by index against the listing's time (hyperfine) and peak
#      memory, rows matched by a key of two columns, its peak memory per
#      row, and --apply of the comparison's document to the old table; a
#      patch of 1,000 cells applied, against --extract plus --pack;
#   8. the scale: the listing of ten times ROWS rows against that of ROWS, in
#      time and in peak memory (SCALE=0 leaves it out).
# Each figure is printed with its target; the ratios of times are those of
# the medians, which a run that the machine slowed moves less than the mean. ROWLENS=path benchmarks another
# build of the tool, FORMS=path another build of utf_forms (the JSON form);
# RUNS sets the fewest runs of each command.
set -euo pipefail
cd "$(dirname "$0")/.."

rows=${1:-1000000}
callgrind_rows=${2:-100000}
runs=${RUNS:-5}
build=build-bench

for tool in hyperfine strace valgrind xxd jq grep bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 1; }
done

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j6 >/dev/null
lister=$(realpath "${ROWLENS:-$build/rowlens}")
forms=$(realpath "${FORMS:-$build/bench/utf_forms}")
lookup=$build/bench/lookup_cell

big=$build/bench-$rows.utf
small=$build/bench-$callgrind_rows.utf
read -r _ _ _ nested _ not_tables _ size < <("$build/bench/make_bench_table" "$rows" "$big")
"$build/bench/make_bench_table" "$callgrind_rows" "$small" >/dev/null
lines=$("$lister" "$big" | wc -l)
echo "== table: $rows rows, $size bytes, $nested nested tables, $not_tables data cells that are not tables"
echo "   listing: $lines lines, $("$lister" "$big" | wc -c) bytes ($lister)"
echo

# The tool's own --json where it has one, else the library's through utf_forms.
if "$lister" --json samples/items.utf >/dev/null 2>&1; then
  json_command="$lister --json $big"
else
  json_command="$forms json $big"
fi
echo "== times (hyperfine, at least $runs runs each; JSON form: ${json_command% *})"
json=$build/hyperfine.json
last=$((rows - 1))
hyperfine --style basic --warmup 1 --min-runs "$runs" --output=pipe --export-json "$json" \
  -n "listing > /dev/null" "$lister $big > /dev/null" \
  -n "listing | pipe" "$lister $big" \
  -n "xxd > /dev/null" "xxd $big > /dev/null" \
  -n "json > /dev/null" "$json_command > /dev/null" \
  -n "csv > /dev/null" "$lister --csv $big > /dev/null" \
  -n "tsv > /dev/null" "$lister --tsv $big > /dev/null" \
  -n "check > /dev/null" "$lister --check $big > /dev/null" \
  -n "annotate > /dev/null" "$lister --annotate $big > /dev/null" \
  -n "lookup row 0" "$lookup $big 0 label > /dev/null" \
  -n "lookup row $((rows / 2))" "$lookup $big $((rows / 2)) label > /dev/null" \
  -n "lookup row $last" "$lookup $big $last label > /dev/null"
jq -r '.results | map({(.command): .median}) | add |
  def ms(c): .[c] * 1000 | round;
  def ratio(a; b): "\(ms(a)) ms against \(ms(b)) ms: \(.[a] / .[b] * 100 | round / 100)x";
  "   listing to /dev/null / xxd: \(ratio("listing > /dev/null"; "xxd > /dev/null")) (target at most 0.25)",
  "   JSON form / listing, both to /dev/null: \(ratio("json > /dev/null"; "listing > /dev/null")) (target at most 1.2)",
  "   CSV / listing, both to /dev/null: \(ratio("csv > /dev/null"; "listing > /dev/null")) (target at most 1.2)",
  "   TSV / listing, both to /dev/null: \(ratio("tsv > /dev/null"; "listing > /dev/null")) (target at most 1.2)",
  "   check / listing, both to /dev/null: \(ratio("check > /dev/null"; "listing > /dev/null")) (target at most 1.2)",
  "   annotated dump / xxd, both to /dev/null: \(ratio("annotate > /dev/null"; "xxd > /dev/null")) (target at most 2)",
  "   lookup of the last row / row 0: \(.[("lookup row '"$last"'")] / ."lookup row 0" * 100 | round / 100) (target within 1.1)"' \
  "$json"
echo

listing_rss=$( { /usr/bin/time -f %M "$lister" "$big" >/dev/null; } 2>&1 )
csv_rss=$( { /usr/bin/time -f %M "$lister" --csv "$big" >/dev/null; } 2>&1 )
echo "   peak resident size: CSV $csv_rss KiB, listing $listing_rss KiB (target the same: streamed)"
echo

echo "== system calls of the listing to /dev/null (strace -c -f)"
trace=$build/strace.txt
strace -c -f -o "$trace" "$lister" "$big" >/dev/null
awk 'NR <= 2 || / (lseek|read|write|total)$/' "$trace"
lseeks=$(awk '$NF == "lseek" { print $4 }' "$trace")
reads=$(awk '$NF == "read" { print $4 }' "$trace")
block=$(stat -c %o "$big")
echo "   lseek: ${lseeks:-0} for $((nested + not_tables)) data cells listed (target at most 2 each, $((2 * (nested + not_tables))), plus a few)"
echo "   read: ${reads:-0} (target about size / $block + 2 per nested table = $((size / block + 2 * nested)), or fewer)"
echo

echo "== instructions per listing line (callgrind, $callgrind_rows rows)"
small_lines=$("$lister" "$small" | wc -l)
log=$build/callgrind.log
valgrind --tool=callgrind --callgrind-out-file="$build/callgrind.out" "$lister" "$small" >/dev/null 2>"$log"
instructions=$(awk '/Collected :/ { print $NF }' "$log")
echo "   $instructions instructions for $small_lines lines: $((instructions / small_lines)) per line (target at most 110; 75 is a hand-tuned lister's)"
echo

echo "== instructions per lookup (callgrind, $rows rows)"
for row in 0 $((rows / 2)) "$last"; do
  valgrind --tool=callgrind --callgrind-out-file="$build/callgrind-lookup.out" "$lookup" "$big" "$row" label \
    >/dev/null 2>"$log"
  echo "   row $row: $(awk '/Collected :/ { print $NF }' "$log")"
done

echo
echo "== scan of a container (hyperfine, at least $runs runs each)"
# Random bytes with the two samples, 300 times in turn, one every 1.7 MiB
# or so: tables with and without nested ones among bytes that spell the
# magic about as often as chance has it.
container=$build/scan-container.bin
container_size=$((512 * 1024 * 1024))
if [ ! -f "$container" ] || [ "$(stat -c %s "$container")" -ne "$container_size" ]; then
  head -c "$container_size" /dev/urandom >"$container"
  step=$((container_size / 300))
  for i in $(seq 0 299); do
    sample=samples/items.utf
    [ $((i % 2)) -eq 1 ] && sample=samples/soundbank.utf
    dd if="$sample" of="$container" bs=4096 seek=$((i * step + RANDOM)) oflag=seek_bytes conv=notrunc status=none
  done
fi
found=$("$lister" --scan "$container" | tail -n +3 | wc -l)
echo "   $found tables found in $container_size bytes (300 placed, 150 of them with a nested table: 450)"
scan_json=$build/hyperfine-scan.json
# Into a pipe: with its output on /dev/null, GNU grep stops at the first match.
hyperfine --style basic --warmup 1 --min-runs "$runs" --output=pipe --export-json "$scan_json" \
  -n "scan" "$lister --scan $container" \
  -n "grep -c" "grep -c -a -F @UTF $container"
jq -r '.results | map({(.command): .median}) | add |
  "   scan / grep -c: \(.scan / ."grep -c" * 100 | round / 100) (target at most 2)"' "$scan_json"
rss=$( { /usr/bin/time -f %M "$lister" --scan "$container" >/dev/null; } 2>&1 )
echo "   peak resident size of the scan: $rss KiB"

echo
echo "== extract, pack and check ($rows rows)"
measure() {  # label, then the command: its time and peak resident size
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$build/time.txt" "$@" >/dev/null
  read -r seconds kib <"$build/time.txt"
  echo "   $label: $seconds s, peak $((kib / 1024)) MiB"
}
extracted=$build/extracted
rm -rf "$extracted" "$extracted-again"
measure "extract" "$lister" --extract "$extracted" "$big"
json_bytes=$(stat -c %s "$extracted/table.json")
measure "pack" "$lister" --pack "$extracted" "$build/packed.utf"
echo "   table.json: $((json_bytes / 1048576)) MiB; the pack's peak over it: $(awk -v k="$kib" -v j="$json_bytes" \
  'BEGIN { printf "%.2f", k * 1024 / j }') (target at most 0.5)"
# The ratio of the two medians, each extraction into a folder made anew.
hyperfine --style none --min-runs "$runs" --export-json "$build/pack.json" --prepare "rm -rf $extracted-timed" \
  -n extract "$lister --extract $extracted-timed $big" -n pack "$lister --pack $extracted $build/packed-timed.utf" \
  >/dev/null
jq -r '.results | map({(.command): .median}) | add |
  "   pack / extract: \(.pack / .extract * 100 | round / 100), medians of \(.pack * 100 | round / 100) s and \(.extract * 100 | round / 100) s (target at most 2)"' \
  "$build/pack.json"
rm -rf "$extracted-timed" "$build/packed-timed.utf"
# Write-back of the first table into a sparse container of 4 GiB: the
# container is cloned or copied by its data regions, then renamed over.
sparse=$build/sparse-4g.bin
rm -f "$sparse"
truncate -s 4G "$sparse"
dd if=samples/soundbank.utf of="$sparse" bs=1 seek=$((0x80000000)) conv=notrunc status=none
rm -rf "$extracted-sparse"
"$lister" --extract "$extracted-sparse" "$sparse" 0x80000000 >/dev/null
measure "write-back into a 4 GiB sparse container" "$lister" --pack "$extracted-sparse" "$sparse" 0x80000000
echo "   its blocks after: $(du -k "$sparse" | cut -f1) KiB (target: as before, a few)"
rm -rf "$sparse" "$extracted-sparse"
measure "check of the packed table" "$lister" --check "$build/packed.utf"
"$lister" --extract "$extracted-again" "$build/packed.utf" >/dev/null
"$lister" --pack "$extracted-again" "$build/packed-again.utf" >/dev/null
if cmp -s "$build/packed.utf" "$build/packed-again.utf"; then
  echo "   pack, extract, pack: the same $(stat -c %s "$build/packed.utf") bytes (target the same)"
else
  echo "   pack, extract, pack: the bytes DIFFER (target the same)"
fi
# Some hundred megabytes of JSON and cell files.
rm -rf "$extracted" "$extracted-again" "$build/packed-again.utf"

echo
echo "== diff of two $rows-row tables (three cells apart)"
changed=$build/bench-$rows-changed.utf
cp "$big" "$changed"
header_number() {  # offset, width: a big-endian field of the table's header
  od -An -tu1 -j"$1" -N"$2" "$big" | awk '{ n = 0; for (i = 1; i <= NF; ++i) n = n * 256 + $i; print n }'
}
rows_at=$(( $(header_number 8 4) + 8 ))
width=$(header_number 26 2)
# The first byte of a row is its 8-bit "flags" value, which the generator keeps below 255.
for row in 10 $((rows / 2)) $((rows - 1)); do
  printf '\377' | dd of="$changed" bs=1 seek=$((rows_at + row * width)) conv=notrunc status=none
done
diff_json=$build/hyperfine-diff.json
hyperfine --style basic --warmup 1 --min-runs "$runs" --output=pipe --export-json "$diff_json" -i \
  -n "listing" "$lister $big > /dev/null" \
  -n "diff by index" "$lister --diff $big $changed > /dev/null" \
  -n "diff by key" "$lister --diff --key count --key total $big $changed > /dev/null"
jq -r '.results | map({(.command): .median}) | add |
  "   diff by index / listing, both to /dev/null: \(."diff by index" / ."listing" * 100 | round / 100) (target at most 3)",
  "   diff by key / listing: \(."diff by key" / ."listing" * 100 | round / 100) (no target)"' "$diff_json"
peak_of() { { /usr/bin/time -f %M "$@" >/dev/null || true; } 2>&1 | tail -1; }  # --diff exits 1: different
listing_peak=$(peak_of "$lister" "$big")
index_peak=$(peak_of "$lister" --diff "$big" "$changed")
key_peak=$(peak_of "$lister" --diff --key count --key total "$big" "$changed")
echo "   peak resident size: diff by index $index_peak KiB, listing $listing_peak KiB (target the same: flat)"
echo "   diff by key: $key_peak KiB, $(( (key_peak - index_peak) * 1024 / rows )) bytes per row of the two tables (in proportion to the rows)"
# The document of the three changes, made to the old table again.
"$lister" --diff --json "$big" "$changed" > "$build/patch.json" || true
/usr/bin/time -f "%e %M" -o "$build/time.txt" "$lister" --apply "$build/patch.json" --output "$build/applied.utf" "$big" >/dev/null
read -r seconds kib < "$build/time.txt"
same=$("$lister" --diff "$build/applied.utf" "$changed" >/dev/null && echo "the same as the copy" || echo "NOT the same as the copy")
echo "   --apply of the three changes: $seconds s, peak $((kib / 1024)) MiB (no target), the result $same"
# A patch of 1,000 cells, a row's flags in every thousandth row, against
# --extract plus --pack of the same table.
cp "$big" "$changed"
for ((i = 0; i < 1000; ++i)); do
  printf '\377' | dd of="$changed" bs=1 seek=$((rows_at + (i * (rows / 1000) + 5) * width)) conv=notrunc status=none
done
"$lister" --diff --json "$big" "$changed" > "$build/patch.json" || true
timed() { /usr/bin/time -f "%e %M" -o "$build/time.txt" "$@" >/dev/null; cat "$build/time.txt"; }
read -r apply_seconds apply_kib < <(timed "$lister" --apply "$build/patch.json" --output "$build/applied.utf" "$big")
rm -rf "$build/apply-extracted"
read -r extract_seconds _ < <(timed "$lister" --extract "$build/apply-extracted" "$big")
read -r pack_seconds pack_kib < <(timed "$lister" --pack "$build/apply-extracted" "$build/apply-packed.utf")
same=$("$lister" --diff "$build/applied.utf" "$changed" >/dev/null && echo "the same as the copy" || echo "NOT the same as the copy")
echo "   --apply of $(grep -c '"kind":"cell_changed"' "$build/patch.json") changed cells: $apply_seconds s, peak $((apply_kib / 1024)) MiB, the result $same"
echo "   against --extract plus --pack: $(echo "$apply_seconds / ($extract_seconds + $pack_seconds)" | bc -l | cut -c1-4) (target at most 1.5); peak against --pack's: $(echo "$apply_kib / $pack_kib" | bc -l | cut -c1-4) (target at most 1)"
rm -rf "$changed" "$build/patch.json" "$build/applied.utf" "$build/apply-extracted" "$build/apply-packed.utf"

[ "${SCALE:-1}" = 0 ] && exit 0
echo
scaled_rows=$((rows * 10))
echo "== scale: $scaled_rows rows against $rows (listing to /dev/null)"
scaled=$build/bench-$scaled_rows.utf
"$build/bench/make_bench_table" "$scaled_rows" "$scaled" >/dev/null
scale_json=$build/hyperfine-scale.json
hyperfine --style basic --warmup 1 --min-runs "$runs" --output=pipe --export-json "$scale_json" \
  -n "$rows rows" "$lister $big > /dev/null" \
  -n "$scaled_rows rows" "$lister $scaled > /dev/null" >/dev/null
jq -r '.results | map({(.command): .median}) | add |
  "   time: \(.["'"$scaled_rows"' rows"] | . * 1000 | round) ms against \(.["'"$rows"' rows"] | . * 1000 | round) ms: \(.["'"$scaled_rows"' rows"] / .["'"$rows"' rows"] * 100 | round / 100)x (target 10x, within 15%: 8.5 to 11.5)"' \
  "$scale_json"
peak() { /usr/bin/time -f %M "$lister" "$1" 2>&1 >/dev/null | tail -1; }
echo "   peak resident size: $(peak "$scaled") KiB against $(peak "$big") KiB (target the same)"
rm -f "$scaled"
