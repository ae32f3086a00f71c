#!/usr/bin/env bash
# The README's recipe for many archives, timed on a folder of generated ones:
#   bench/many_files.sh [FILES [JOBS]]     (defaults 10000 and 4)
# Writes FILES containers of 64 KiB of random bytes into build-bench/archives,
# each with one of the two samples at a random place (the sound bank holds a
# nested table, so 1.5 tables a file), then times the scan of them all by one
# process, and by JOBS processes of xargs -P each writing its own JSON array,
# merged with jq. Run bench/run.sh (or build build-bench) first; ROWLENS=path
# times another build.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-10000}
jobs=${2:-4}
build=build-bench
lister=$(realpath "${ROWLENS:-$build/rowlens}")
for tool in jq xargs split; do
  command -v "$tool" >/dev/null || { echo "bench/many_files.sh needs $tool" >&2; exit 1; }
done

folder=$build/archives
if [ "$(find "$folder" -type f 2>/dev/null | wc -l)" -ne "$files" ]; then
  rm -rf "$folder"
  mkdir -p "$folder"
  head -c $((files * 65536)) /dev/urandom | split -b 65536 -a 6 - "$folder/archive-"
  i=0
  for file in "$folder"/archive-*; do
    sample=samples/items.utf
    [ $((i % 2)) -eq 1 ] && sample=samples/soundbank.utf
    dd if="$sample" of="$file" bs=4096 seek=$((RANDOM % 60000)) oflag=seek_bytes conv=notrunc status=none
    i=$((i + 1))
  done
fi
bytes=$(du -sb "$folder" | cut -f1)
echo "== $files files, $((bytes / 1048576)) MiB, in $folder"

seconds() { date +%s.%N; }
start=$(seconds)
one=$(find "$folder" -type f -print0 | xargs -0 "$lister" --scan --json | jq -s 'add | length')
end=$(seconds)
echo "   one process at a time (xargs): $one tables in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"

scans=$build/scans
rm -rf "$scans"
mkdir -p "$scans"
start=$(seconds)
find "$folder" -type f -print0 |
  xargs -0 -n 500 -P "$jobs" sh -c 'exec "$0" --scan --json "$@" > "$(mktemp "'"$scans"'/XXXXXX.json")"' "$lister"
many=$(jq -s 'add | length' "$scans"/*.json)
end=$(seconds)
echo "   $jobs processes (xargs -P $jobs -n 500, merged with jq -s add): $many tables in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
echo "   (target: the same count, $((files * 3 / 2)), both ways)"
