#!/usr/bin/env bash
# A whole Backup and a whole Restore against tar over the same tree: a
# generated tree of about 200 MB in a few thousand files (a third random, a
# third text, a third repetitive logs) is backed up to a dir: drive without
# capacity, stored against `tar -cf` and packed (-p) against `tar -czf`
# (gzip -6); then the sets that made are restored into an empty C: against
# `tar -xf` and `tar -xzf` of the same tree (the restored trees are checked
# against the original once, outside the timing).
#
#   bench/backup_vs_tar.sh [BUILD_DIR] [MEGABYTES]
#
#   RUNS=N         rounds of each comparison (default 5)
#   BASELINE=PATH  another tova binary, timed in the same rounds (before and
#                  after figures of a change under the same conditions)
#
# The programs of a comparison take turns within every round, so a change in
# the machine's load falls on all of them alike. Before every run the output
# is removed, the page cache is written back and, where the benchmark may
# (as root), dropped; then the input (the tree or the set) is read into the
# cache again, so every run starts from a warm input and an empty output.
# Prints the best and the median wall time of each program, their ratios to
# tar, and tova's peak memory.
#
# Targets: stored within 1.2x tar's time, packed faster than tar with gzip,
# both ways; peak memory under 8 MB.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-200}
runs=${RUNS:-5}
tova=$build/tova
baseline=${BASELINE:-}
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "BASELINE=$baseline is no program" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for the peak memory" >&2; exit 1; }
# shellcheck source=rounds.sh
. "$here/bench/rounds.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree"

# About `megabytes` MB over 3000 files of 4 KB to 130 KB, in 30 directories.
echo "generating ${megabytes} MB ..." >&2
files=3000
per=$((megabytes * 1024 * 1024 / files))
set +o pipefail  # yes and base64 end on a closed pipe
line="2024-05-01 12:00:00 INFO request handled in 12 ms from 10.0.0.1 path=/api/items?page="
for d in $(seq 0 29); do
  dir=$tree/dir$d/sub$((d % 5))
  mkdir -p "$dir"
  for f in $(seq 0 99); do
    n=$((d * 100 + f))
    size=$(( per / 2 + (n * 7919 % per) ))
    case $((n % 3)) in
      0) head -c "$size" /dev/urandom > "$dir/r$n.bin" ;;
      1) head -c $((size * 3 / 4)) /dev/urandom | base64 | head -c "$size" > "$dir/t$n.txt" ;;
      2) yes "$line$n" | head -c "$size" > "$dir/l$n.log" ;;
    esac
  done
done
set -o pipefail
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $(find "$tree" -type f | wc -l) files, $bytes bytes; $runs rounds" >&2

out=$work/out
canDrop=0
[ -w /proc/sys/vm/drop_caches ] && canDrop=1

cacheThePrograms "$(command -v tar)" "$(command -v gzip)"

best() { sort -n "$work/t.$1" | head -1 | cut -d' ' -f1; }
peak() { sort -n -k2 "$work/t.$1" | tail -1 | cut -d' ' -f2; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

# report TAR NAME...: a line for tar, then one for each tova with its ratios.
report() {
  local ref=$1; shift
  local refBest refMedian
  refBest=$(best "$ref"); refMedian=$(median "$ref")
  printf '%-22s best %6.2f s  median %6.2f s\n' "$ref" "$refBest" "$refMedian"
  local n
  for n in "$@"; do
    printf '%-22s best %6.2f s  median %6.2f s   %sx / %sx %s   peak %d KB\n' "$n" "$(best "$n")" "$(median "$n")" \
      "$(ratio "$(best "$n")" "$refBest")" "$(ratio "$(median "$n")" "$refMedian")" "$ref" "$(peak "$n")"
  done
}

cd "$work"
vol="TOVA_DRIVE_D=dir:$out/vol"

mapfile -d '' more < <(contestants "-B" "$tree" "$vol" -- B tree -s -fD -d)
measure "tar-cf" "$tree" -- tar -cf "$out/t.tar" -C "$work" tree "${more[@]}"
mv "$work/kept.tar-cf/t.tar" "$work/t.tar"
mv "$work/kept.tova-B/vol" "$work/stored"

mapfile -d '' more < <(contestants "-Bp" "$tree" "$vol" -- B tree -s -fD -d -p)
measure "tar-czf" "$tree" -- tar -czf "$out/t.tgz" -C "$work" tree "${more[@]}"
gzipBytes=$(stat -c %s "$work/kept.tar-czf/t.tgz")
mv "$work/kept.tar-czf/t.tgz" "$work/t.tgz"
packedBytes=$(du -sb "$work/kept.tova-Bp/vol" | cut -f1)
mv "$work/kept.tova-Bp/vol" "$work/packed"

# Restore: the set's names are the tree's host paths on C:, so C: is mapped
# onto the empty output directory and the tree comes back below it.
same() {  # the restored tree against the original; DOS keeps names in upper case
  diff -r --ignore-file-name-case "$tree" "$(find "$work/kept.$1" -mindepth 1 -type d -iname tree -print -quit)" >&2 ||
    { echo "$1: the restored tree differs" >&2; exit 1; }
}
mapfile -d '' more < <(contestants "-R" "$work/stored" "TOVA_DRIVE_D=dir:$work/stored" "TOVA_DRIVE_C=dir:$out" -- R -fD)
measure "tar-xf" "$work/t.tar" -- tar -xf "$work/t.tar" -C "$out" "${more[@]}"
same tova-R

mapfile -d '' more < <(contestants "-Rp" "$work/packed" "TOVA_DRIVE_D=dir:$work/packed" "TOVA_DRIVE_C=dir:$out" -- R -fD)
measure "tar-xzf" "$work/t.tgz" -- tar -xzf "$work/t.tgz" -C "$out" "${more[@]}"
same tova-Rp

echo "Backup ($bytes bytes, stored set $(du -sb "$work/stored" | cut -f1) bytes)"
report tar-cf $(names -B)
echo "Backup packed (tar -czf $gzipBytes bytes, tova -p $packedBytes bytes)"
report tar-czf $(names -Bp)
echo "Restore"
report tar-xf $(names -R)
echo "Restore packed"
report tar-xzf $(names -Rp)
