#!/usr/bin/env bash
# The search inside every table, timed against a script and against grep:
#   bench/find.sh [TABLES [ROWS [FILES]]]     (defaults 200, 25000 and 2000)
# Writes a container of TABLES generated tables of ROWS rows each (4 KiB of
# filler before each) and FILES files of 16 KiB of random bytes with one
# sample each, into build-bench/find, then times on each: rowlens --find;
# the script that --find saves writing (--scan --json, then each outer
# table's --json through grep -c -F); and grep -c -a -F over the bytes.
# Run bench/run.sh (or build build-bench with make_bench_table) first;
# ROWLENS=path times another build.
set -euo pipefail
cd "$(dirname "$0")/.."

tables=${1:-200}
rows=${2:-25000}
files=${3:-2000}
build=build-bench
lister=$(realpath "${ROWLENS:-$build/rowlens}")
maker=$build/bench/make_bench_table
for tool in jq grep split; do
  command -v "$tool" >/dev/null || { echo "bench/find.sh needs $tool" >&2; exit 1; }
done

folder=$build/find
mkdir -p "$folder/files"
container=$folder/container-$tables-$rows.bin
if [ ! -f "$container" ]; then
  "$maker" "$rows" "$folder/table.utf" >/dev/null
  for _ in $(seq "$tables"); do
    head -c 4096 /dev/zero
    cat "$folder/table.utf"
  done > "$container"
fi
if [ "$(find "$folder/files" -type f | wc -l)" -ne "$files" ]; then
  rm -rf "$folder/files"
  mkdir -p "$folder/files"
  head -c $((files * 16384)) /dev/urandom | split -b 16384 -a 6 - "$folder/files/file-"
  i=0
  for file in "$folder"/files/file-*; do
    sample=samples/items.utf
    [ $((i % 2)) -eq 1 ] && sample=samples/soundbank.utf
    dd if="$sample" of="$file" bs=4096 seek=$((RANDOM % 15000)) oflag=seek_bytes conv=notrunc status=none
    i=$((i + 1))
  done
fi

script() {
  local pattern=$1
  shift
  for file in "$@"; do
    "$lister" --scan --json "$file" | jq -r '.[] | select(.depth == 0) | .offset' |
      while read -r offset; do "$lister" --json "$file" "$offset" | grep -c -F -- "$pattern" || true; done
  done
}

seconds() { date +%s.%N; }
timed() {
  local label=$1 start end
  shift
  start=$(seconds)
  "$@" | cat >/dev/null  # through a pipe: grep stops at the first match where its output is /dev/null
  end=$(seconds)
  printf '  %-10s %8.3f s\n' "$label" "$(echo "$end - $start" | bc)"
}

for search in "$container willow/1947" "files button_click"; do
  set -- $search
  if [ "$1" = files ]; then targets=("$folder"/files/*); else targets=("$1"); fi
  echo "== ${#targets[@]} file(s), $(du -cb "${targets[@]}" | tail -1 | cut -f1) bytes, pattern $2"
  timed --find "$lister" --find "$2" "${targets[@]}"
  timed script script "$2" "${targets[@]}"
  timed grep grep -c -a -F "$2" "${targets[@]}"
done
