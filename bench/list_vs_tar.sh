#!/usr/bin/env bash
# A whole List against `tar -tvf` over the same tree: a generated tree of many
# small files (FILES, default 20000, in 200 directories) is backed up once to a
# dir: drive and once into a tar file; then `tova L` lists the set, with C:
# mapped onto the tree so that every row looks its file up on the disk (the
# reverse-video test), against `tar -tvf` listing the tar file. Prints the best
# of three wall times of each, their ratio and tova's peak memory.
#
#   bench/list_vs_tar.sh [BUILD_DIR] [FILES]
#
# Targets: within 4x tar -tvf's time, which looks nothing up on the disk;
# peak memory under 8 MB whatever the number of files. Most of tova's time is
# system calls: per row the disk lookup (three stats and an attribute read in
# the host layer) and the two reads and a seek of the record header.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
files=${2:-20000}
tova=$build/tova
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for the peak memory" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
echo "generating $files files ..." >&2
for d in $(seq 0 199); do mkdir -p "$tree/dir$d"; done
for n in $(seq 0 $((files - 1))); do
  printf 'file %d of the listing benchmark\n' "$n" > "$tree/dir$((n % 200))/f$n.txt"
done

cd "$work"
mkdir -p vol
TOVA_DRIVE_D="dir:$work/vol" TOVA_DRIVE_C="dir:$work" "$tova" B 'C:\tree' -s -fD -d > backup.log 2>&1 </dev/null ||
  { echo "tova B failed" >&2; tail -5 backup.log >&2; exit 1; }
tar -cf t.tar tree

# Best of three: "seconds peak_kb".
measure() {
  local best="" mem=0
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/log" 2>&1 </dev/null || {
      echo "failed: $*" >&2; tail -5 "$work/log" >&2; exit 1; }
    read -r t m < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$mem" ] && mem=$m
  done
  echo "$best $mem"
}

read -r tarList _ < <(measure tar -tvf t.tar)
read -r tovaList memList < <(measure env TOVA_DRIVE_D="dir:$work/vol" TOVA_DRIVE_C="dir:$work" "$tova" L -fD)
grep -q "Complete." "$work/log" || { echo "tova L did not complete" >&2; tail -5 "$work/log" >&2; exit 1; }
rows=$(grep -c $'\e\\[0m' "$work/log")
[ "$rows" -ge "$files" ] || { echo "tova L listed $rows lines for $files files" >&2; exit 1; }

ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 0.01)}"; }
printf '%-24s %8s s\n' "tar -tvf" "$tarList"
printf '%-24s %8s s   %sx tar   peak %d KB\n' "tova L" "$tovaList" "$(ratio "$tovaList" "$tarList")" "$memList"
