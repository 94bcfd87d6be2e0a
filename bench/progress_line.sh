#!/usr/bin/env bash
# What the progress line costs a backup at a terminal: a whole Backup of a
# generated tree onto a dir: drive without capacity, stored and packed (-p),
# with the error stream on a pseudo-terminal (under script(1)), the progress
# line shown against TOVA_PROGRESS=0. The two take turns within every round,
# so a change in the machine's load falls on both alike.
#
#   bench/progress_line.sh [BUILD_DIR] [MEGABYTES]
#
#   RUNS=N   rounds (default 5)
#
# Prints the best and the median wall time of each and the ratio of the
# shown to the turned-off line. Target: no measurable difference (a ratio
# within the noise, 1.00 +- 0.02).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-200}
runs=${RUNS:-5}
tova=$build/tova
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
command -v script >/dev/null || { echo "needs script(1) (util-linux) for a terminal" >&2; exit 1; }
. "$here/bench/tree.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "generating ${megabytes} MB ..." >&2
makeTree "$work/c" "$megabytes" 20
mkdir -p "$work/A"

# run SHOWN PACK: one Backup at a terminal; its wall time in seconds.
run() {
  rm -f "$work/A"/*
  local env="TOVA_DRIVE_C=dir:$work/c TOVA_DRIVE_A=dir:$work/A"
  [ "$1" = 0 ] && env="$env TOVA_PROGRESS=0"
  local start end
  start=$(date +%s.%N)
  script -qec "env $env $tova B 'C:\\*.*' -s -fA -d $2" /dev/null > "$work/log" 2>&1 </dev/null
  end=$(date +%s.%N)
  grep -q "Complete." "$work/log" || { echo "the backup did not complete" >&2; tail -5 "$work/log" >&2; exit 1; }
  awk "BEGIN { print $end - $start }"
}

stats() { sort -n | awk '{ t[NR] = $1 } END { printf "best %6.2f s  median %6.2f s", t[1], (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }
middle() { sort -n | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }

for pack in "" "-p"; do
  : > "$work/shown"; : > "$work/off"
  for r in $(seq 1 "$runs"); do
    run 1 "$pack" >> "$work/shown"
    run 0 "$pack" >> "$work/off"
  done
  what=${pack:-stored}
  printf '%-8s progress shown   %s\n' "$what" "$(stats < "$work/shown")"
  printf '%-8s TOVA_PROGRESS=0  %s\n' "$what" "$(stats < "$work/off")"
  printf '%-8s median ratio     %.3f\n' "$what" "$(awk "BEGIN { print $(middle < "$work/shown") / $(middle < "$work/off") }")"
done
