#!/usr/bin/env bash
# A Backup onto a pile of floppy images against the same Backup onto a pile
# of directories of the same format: a generated tree (about 100 MB in 1000
# files by default, half random, half text) is backed up with -s to
# images:DIR (fd1440 image files, their FATs and directories written in
# place) and to stack:DIR,fd1440, in turn within every round, each from an
# empty pile. Once, outside the timing, the last round's piles are checked:
# as many images as volumes and, with mtools and dosfstools installed, every
# image clean for fsck.fat and its volume of the size the pile's has.
#
#   bench/images_vs_stack.sh [BUILD_DIR] [MEGABYTES]
#
#   RUNS=N   rounds (default 5)
#   PACK=1   back up packed (-p) instead of stored
#
# Prints the best and the median wall time of both, their ratio, the
# volumes written and tova's peak memory.
#
# Target: the images within 1.3x the directories' time.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-100}
runs=${RUNS:-5}
tova=$build/tova
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for the peak memory" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/c/TREE
mkdir -p "$tree"

echo "generating ${megabytes} MB ..." >&2
. "$here/bench/tree.sh"
makeTree "$tree" "$megabytes" 10
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes; $runs rounds" >&2

pack=()
[ "${PACK:-0}" = 1 ] && pack=(-p)
export TOVA_DRIVE_C="dir:$work/c"
keys=$work/keys
head -c 100000 /dev/zero | tr '\0' x > "$keys"  # a key for every disk change
: > "$work/t.images"; : > "$work/t.stack"

# run NAME DRIVE-VALUE: one Backup from an empty pile, its time appended.
run() {
  rm -rf "$work/$1"
  sync
  TOVA_DRIVE_A="$2" /usr/bin/time -f "%e %M" -o "$work/time" \
    "$tova" B 'C:\TREE' -s -fA "${pack[@]}" < "$keys" > "$work/log.$1" 2>&1 || {
      echo "failed: $1" >&2; tail -5 "$work/log.$1" >&2; exit 1; }
  grep -q "Complete." "$work/log.$1" || { echo "$1 did not complete" >&2; tail -5 "$work/log.$1" >&2; exit 1; }
  cat "$work/time" >> "$work/t.$1"
}
for _ in $(seq 1 "$runs"); do
  run images "images:$work/images"
  run stack "stack:$work/stack,fd1440"
done

# The same set both ways: as many volumes, each of the same size (the set
# stamps differ, the runs being seconds apart), and every image clean for
# fsck.fat where dosfstools and mtools are installed.
volumes=$(find "$work/stack" -name 'TOVA*' | wc -l)
images=$(find "$work/images" -name 'disk*.img' | wc -l)
[ "$volumes" = "$images" ] || { echo "$volumes volumes on the pile, $images images" >&2; exit 1; }
if command -v mcopy > /dev/null && command -v fsck.fat > /dev/null; then
  for n in $(seq 1 "$volumes"); do
    disk=$(printf 'disk%03d' "$n")
    file=$(ls "$work/stack/$disk")
    fsck.fat -n "$work/images/$disk.img" > /dev/null || { echo "$disk.img is not clean" >&2; exit 1; }
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/images/$disk.img" "::$file" "$work/out"
    [ "$(stat -c %s "$work/out")" = "$(stat -c %s "$work/stack/$disk/$file")" ] ||
      { echo "$disk: the image's volume is not the pile's size" >&2; exit 1; }
  done
  checked="images clean, volumes of equal size"
else
  checked="mtools or dosfstools missing: images not checked"
fi

best() { sort -n "$work/t.$1" | head -1 | cut -d' ' -f1; }
median() { sort -n "$work/t.$1" | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }
peak() { sort -n -k2 "$work/t.$1" | tail -1 | cut -d' ' -f2; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
echo "Backup${pack:+ packed} onto $volumes floppies ($checked)"
printf '%-22s best %6.2f s  median %6.2f s   peak %d KB\n' "stack:,fd1440" "$(best stack)" "$(median stack)" "$(peak stack)"
printf '%-22s best %6.2f s  median %6.2f s   peak %d KB   %sx / %sx the stack\n' "images:" \
  "$(best images)" "$(median images)" "$(peak images)" \
  "$(ratio "$(best images)" "$(best stack)")" "$(ratio "$(median images)" "$(median stack)")"
