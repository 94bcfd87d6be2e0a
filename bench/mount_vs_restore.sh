#!/usr/bin/env bash
# tova-mount against tova R and against tar over the same tree (default
# /usr/include): the tree is backed up with -s -p onto a stack of 1.44 MB
# floppies, and once into a tar file. Then, each the best of three wall times:
#   mount      tova-mount until the mount is there (the index of every volume)
#   cp -r      copying the whole tree out of the mount (cold: a fresh mount each time)
#   tova R     restoring the same set
#   tar -xf    extracting the tar file (what ratarmount's users do without it)
# and tova-mount's peak memory (VmHWM) after a cp -r.
#
#   bench/mount_vs_restore.sh [BUILD_DIR] [TREE] [CACHE]
#
# Targets: the mount of /usr/include's set (30 to 80 volumes) well under a
# second; cp -r out of the mount within a small factor of tova R, which writes
# the same bytes; peak memory the cache (default 64M) and a few MB, whatever
# the size of the set. Needs /dev/fuse and fusermount3.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tree=$(cd "${2:-/usr/include}" && pwd)
cache=${3:-64M}
tova=$build/tova
mount=$build/tova-mount
for p in "$tova" "$mount"; do [ -x "$p" ] || { echo "no $p: build first (tova-mount needs libfuse3-dev)" >&2; exit 1; }; done
command -v fusermount3 >/dev/null || { echo "needs fusermount3 (Debian: fuse3)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-bench.XXXXXX")
pid=""
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && { fusermount3 -u "$work/mnt" || fusermount3 -uz "$work/mnt"; }
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt"
cd "$work"

echo "backing up $tree ..." >&2
export TOVA_DRIVE_A="stack:$work/A,fd1440"
# Status 1 is a run that completed with files passed over (links to
# directories, names with no DOS form): each has its line in backup.log.
yes '' | head -5000 | "$tova" B "$tree" -s -p -d -fA > backup.log 2>&1 || true
grep -q '^Complete\.' backup.log || { echo "tova B failed" >&2; tail -5 backup.log >&2; exit 1; }
volumes=$(ls -d A/disk* | wc -l)
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
tar -cf t.tar -C "$(dirname "$tree")" "$(basename "$tree")"

now() { date +%s.%N; }
elapsed() { awk "BEGIN{printf \"%.3f\", $2 - $1}"; }
best() { sort -g | head -1; }

# A mount in the foreground; `took` is the seconds until it was there. The
# mount stays.
took=""
mountSet() {
  local start
  start=$(now)
  "$mount" "$work/A" "$work/mnt" -f -o "cache=$cache" 2>mount.log &
  pid=$!
  until mountpoint -q "$work/mnt"; do
    kill -0 "$pid" 2>/dev/null || { echo "tova-mount ended:" >&2; cat mount.log >&2; exit 1; }
    sleep 0.005
  done
  took=$(elapsed "$start" "$(now)")
}
unmountSet() {
  fusermount3 -u "$work/mnt"
  wait "$pid" || true
  pid=""
}

mountTimes=() copyTimes=() peak=0
for _ in 1 2 3; do
  mountSet
  mountTimes+=("$took")
  rm -rf out
  start=$(now)
  cp -r "$work/mnt" out
  copyTimes+=("$(elapsed "$start" "$(now)")")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  [ "$hwm" -gt "$peak" ] && peak=$hwm
  unmountSet
done
# What cp -r took out is what tova R writes.
restoreTimes=()
for _ in 1 2 3; do
  rm -rf rc && mkdir rc
  start=$(now)
  TOVA_DRIVE_C="dir:$work/rc" "$tova" R -fA -o > restore.log 2>&1 < <(yes '' | head -5000) || true
  grep -q '^Complete\.' restore.log || { echo "tova R failed" >&2; tail -5 restore.log >&2; exit 1; }
  restoreTimes+=("$(elapsed "$start" "$(now)")")
done
diff -r rc out/C >/dev/null || { echo "the mount and tova R differ" >&2; exit 1; }
tarTimes=()
for _ in 1 2 3; do
  rm -rf tx && mkdir tx
  start=$(now)
  tar -xf t.tar -C tx
  tarTimes+=("$(elapsed "$start" "$(now)")")
done

m=$(printf '%s\n' "${mountTimes[@]}" | best)
c=$(printf '%s\n' "${copyTimes[@]}" | best)
r=$(printf '%s\n' "${restoreTimes[@]}" | best)
t=$(printf '%s\n' "${tarTimes[@]}" | best)
ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 0.001)}"; }
printf '%s: %d files, %d bytes, on %d floppies (fd1440, -p)\n' "$tree" "$files" "$bytes" "$volumes"
printf '%-22s %8s s\n' "tova-mount (mount)" "$m"
printf '%-22s %8s s   %sx tova R   %sx tar -xf\n' "cp -r out of the mount" "$c" "$(ratio "$c" "$r")" "$(ratio "$c" "$t")"
printf '%-22s %8s s\n' "tova R" "$r"
printf '%-22s %8s s\n' "tar -xf" "$t"
printf '%-22s %8d KB (cache=%s)\n' "tova-mount peak RSS" "$peak" "$cache"
