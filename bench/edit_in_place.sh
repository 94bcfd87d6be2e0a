#!/usr/bin/env bash
# Delete, Undelete and Renew against the Backup that made the set: a generated
# tree (3000 files, about 100 MB by default) is backed up onto emulated 1.44 MB
# floppies; then, each timed on its own copy of that set, Delete of the last
# file (every record of every volume walked, one letter written), Undelete of
# it, Renew with nothing newer (every record compared with the disk, the end
# record written again), and Renew after a tenth of the files changed (those
# marked and appended anew). Prints the best of three wall times of each, its
# ratio to the Backup, and tova's peak memory.
#
#   bench/edit_in_place.sh [BUILD_DIR] [MEGABYTES]
#
# Targets: Delete and Undelete under 5% of the Backup's time (they read
# headers, never data); Renew with nothing newer under a third of it (a look
# at the disk for every record as well); Renew of a tenth under half of it;
# peak memory under 8 MB.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
megabytes=${2:-100}
tova=$build/tova
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for the peak memory" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/c/TREE
mkdir -p "$tree"

echo "generating ${megabytes} MB ..." >&2
. "$here/bench/tree.sh"
makeTree "$tree" "$megabytes" 30
# A day old, so that the changes made later are newer.
find "$tree" -type f -exec touch -d '1 day ago' {} +
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes" >&2

export TOVA_DRIVE_C="dir:$work/c"
export TOVA_DRIVE_A="stack:$work/run,fd1440"
# Best of three, each on a fresh copy of the set in $work/set: "seconds peak_kb".
measure() {
  local best="" mem=0
  for _ in 1 2 3; do
    rm -rf "$work/run"
    [ -d "$work/set" ] && cp -a "$work/set" "$work/run"
    sync
    set +o pipefail
    yes x | /usr/bin/time -f "%e %M" -o "$work/time" "$tova" "$@" > "$work/log" 2>&1 || {
      echo "failed: $*" >&2; tail -5 "$work/log" >&2; exit 1; }
    set -o pipefail
    grep -q "Complete." "$work/log" || { echo "did not complete: $*" >&2; tail -5 "$work/log" >&2; exit 1; }
    read -r t m < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$mem" ] && mem=$m
  done
  echo "$best $mem"
}

read -r backup memBackup < <(measure B 'C:\TREE' -s -fA -d)
mv "$work/run" "$work/set"
volumes=$(find "$work/set" -name 'TOVAXXXX.*' | wc -l)
read -r delete memDelete < <(measure D F2999.TXT -fA)
grep -q ":Delete 'C:\\\\TREE\\\\D29\\\\F2999.TXT'" "$work/log" || { echo "Delete missed its file" >&2; exit 1; }
# Undelete on a set where the file is deleted.
rm -rf "$work/run"; cp -a "$work/set" "$work/run"
yes x | "$tova" D F2999.TXT -fA > /dev/null 2>&1 || true
rm -rf "$work/set"; mv "$work/run" "$work/set"
read -r undelete memUndelete < <(measure U F2999.TXT -fA)
read -r same memSame < <(measure N -fA)
grep -q ":Delete" "$work/log" && { echo "Renew found a newer file where there is none" >&2; exit 1; }
find "$tree" -type f -name 'F*0.*' -exec touch {} +
read -r tenth memTenth < <(measure N -fA)
renewed=$(grep -c ":Delete" "$work/log" || true)

ratio() { awk "BEGIN{printf \"%.3f\", $1 / $2}"; }
printf '%-28s %8s %8s %10s\n' "" seconds ratio "peak KB"
printf '%-28s %8s %8s %10s\n' "Backup ($volumes volumes)" "$backup" 1 "$memBackup"
printf '%-28s %8s %8s %10s\n' "Delete of the last file" "$delete" "$(ratio "$delete" "$backup")" "$memDelete"
printf '%-28s %8s %8s %10s\n' "Undelete of it" "$undelete" "$(ratio "$undelete" "$backup")" "$memUndelete"
printf '%-28s %8s %8s %10s\n' "Renew, nothing newer" "$same" "$(ratio "$same" "$backup")" "$memSame"
printf '%-28s %8s %8s %10s\n' "Renew of $renewed files" "$tenth" "$(ratio "$tenth" "$backup")" "$memTenth"
