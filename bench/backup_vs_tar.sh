#!/usr/bin/env bash
# A whole Backup and a whole Restore against tar over the same tree, in one
# run: a generated tree of about 200 MB in a few thousand files (a third
# random, a third text, a third repetitive logs) is backed up to a dir: drive
# without capacity, stored against `tar -cf` and packed (-p) against
# `tar -czf` (gzip -6); then the sets that made are restored into an empty C:
# against `tar -xf` and `tar -xzf` of the same tree (the restored trees are
# checked against the original once, outside the timing). Prints the best of
# three wall times of each, their ratios, and tova's peak memory.
#
#   bench/backup_vs_tar.sh [BUILD_DIR] [MEGABYTES]
#
# Targets: stored within 1.2x tar's time, packed faster than tar with gzip,
# both ways; peak memory under 8 MB.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-200}
tova=$build/tova
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for the peak memory" >&2; exit 1; }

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
echo "tree: $(find "$tree" -type f | wc -l) files, $bytes bytes" >&2
tar -cf /dev/null -C "$work" tree  # into the page cache

out=$work/out
# Best of three: "seconds peak_kb".
measure() {
  local best="" mem=0
  for _ in 1 2 3; do
    # Each run starts with no writeback of the run before it still going on.
    rm -rf "$out"; mkdir -p "$out/vol"; sync
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/log" 2>&1 </dev/null || {
      echo "failed: $*" >&2; tail -5 "$work/log" >&2; exit 1; }
    read -r t m < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$mem" ] && mem=$m
  done
  echo "$best $mem"
}

export TOVA_DRIVE_D="dir:$out/vol"
cd "$work"
read -r tarPlain _ < <(measure tar -cf "$out/t.tar" -C "$work" tree)
mv "$out/t.tar" "$work/t.tar"
read -r tovaPlain memPlain < <(measure "$tova" B tree -s -fD -d)
grep -q "Complete." "$work/log" || { echo "tova did not complete" >&2; cat "$work/log" >&2; exit 1; }
mv "$out/vol" "$work/stored"
read -r tarGzip _ < <(measure tar -czf "$out/t.tgz" -C "$work" tree)
gzipBytes=$(stat -c %s "$out/t.tgz")
mv "$out/t.tgz" "$work/t.tgz"
read -r tovaPacked memPacked < <(measure "$tova" B tree -s -fD -d -p)
packedBytes=$(du -sb "$out/vol" | cut -f1)
mv "$out/vol" "$work/packed"

# Restore: the set's names are the tree's host paths on C:, so C: is mapped
# onto the empty output directory and the tree comes back below it.
same() {  # the restored tree against the original; DOS keeps names in upper case
  diff -r --ignore-file-name-case "$tree" "$(find "$out" -mindepth 1 -type d -iname tree -print -quit)" >&2 ||
    { echo "$1: the restored tree differs" >&2; exit 1; }
}
read -r tarPlainBack _ < <(measure tar -xf "$work/t.tar" -C "$out")
read -r tovaPlainBack memPlainBack < <(measure env TOVA_DRIVE_D="dir:$work/stored" TOVA_DRIVE_C="dir:$out" "$tova" R -fD)
grep -q "Complete." "$work/log" || { echo "tova R did not complete" >&2; cat "$work/log" >&2; exit 1; }
same "tova R (stored)"
read -r tarGzipBack _ < <(measure tar -xzf "$work/t.tgz" -C "$out")
read -r tovaPackedBack memPackedBack < <(measure env TOVA_DRIVE_D="dir:$work/packed" TOVA_DRIVE_C="dir:$out" "$tova" R -fD)
grep -q "Complete." "$work/log" || { echo "tova R did not complete" >&2; cat "$work/log" >&2; exit 1; }
same "tova R (packed)"

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
printf '%-34s %8s s\n' "tar -cf" "$tarPlain"
printf '%-34s %8s s   %sx tar   peak %d KB\n' "tova B (stored)" "$tovaPlain" "$(ratio "$tovaPlain" "$tarPlain")" "$memPlain"
printf '%-34s %8s s                              %d bytes\n' "tar -czf" "$tarGzip" "$gzipBytes"
printf '%-34s %8s s   %sx tar -z   peak %d KB   %d bytes\n' "tova B -p (packed)" "$tovaPacked" \
  "$(ratio "$tovaPacked" "$tarGzip")" "$memPacked" "$packedBytes"
printf '%-34s %8s s\n' "tar -xf" "$tarPlainBack"
printf '%-34s %8s s   %sx tar   peak %d KB\n' "tova R (stored)" "$tovaPlainBack" "$(ratio "$tovaPlainBack" "$tarPlainBack")" \
  "$memPlainBack"
printf '%-34s %8s s\n' "tar -xzf" "$tarGzipBack"
printf '%-34s %8s s   %sx tar -z   peak %d KB\n' "tova R (packed)" "$tovaPackedBack" \
  "$(ratio "$tovaPackedBack" "$tarGzipBack")" "$memPackedBack"
