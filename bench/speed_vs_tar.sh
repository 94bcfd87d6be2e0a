#!/usr/bin/env bash
# tova against tar where users feel the difference: many files, packing, and
# memory at any number of files. One table, every ratio taken in the same run:
#
#   B stored     tova B            against tar -cf        on a copy of /usr/include
#                                  and on SMALL small files (bench/tree.sh's layout)
#   B packed     tova B -p         against tar -I 'zstd -1' -cf and tar -I lz4 -cf
#                (the machine's threads, and TOVA_THREADS=1)    on the /usr/include copy
#   R            tova R            against tar -xf        the stored sets of both trees
#   L            tova L            against tar -tvf       the same sets
#   syscalls     strace -f: system calls per file of a stored B against tar -cf
#   peak RSS     tova B, R and L of RSSFILES tiny files (one run each)
#
#   bench/speed_vs_tar.sh [BUILD_DIR]
#
#   RUNS=N          rounds of each comparison (default 5); the programs of a
#                   comparison take turns within every round, so a change in
#                   the machine's load falls on all of them alike
#   BASELINE=PATH   another tova binary, timed in the same rounds (before and
#                   after figures of a change under the same conditions)
#   TREE=DIR        the big tree (default: a copy of /usr/include)
#   SMALL=N         small files of the second tree (default 20000)
#   RSSFILES=N      files of the memory tree (default 100000; 0 leaves it out)
#   DROP=1          also drop the page cache before every run (needs root; the
#                   machine's other users lose their cache too)
#
# Before every run the output is removed and the page cache written back;
# then the input (tree or set) and the programs are read into the cache
# again, so every run starts from a warm input and an empty output. Reported:
# the median wall time of each program over the rounds, its ratio to the
# peer, and the peak RSS of its last run.
#
# Targets: stored B <= 1.2x tar -cf, R <= 1.1x tar -xf, L <= 1.2x tar -tvf,
# packed B <= 1.0x tar with zstd -1 (and no slower than before with
# TOVA_THREADS=1), system calls per file <= tar's, peak RSS < 8 MB.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${RUNS:-5}
small=${SMALL:-20000}
rssFiles=${RSSFILES:-100000}
tova=$build/tova
baseline=${BASELINE:-}
[ -x "$tova" ] || { echo "no $tova: build first" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "BASELINE=$baseline is no program" >&2; exit 1; }
missing=()
for p in tar zstd lz4 strace; do command -v "$p" > /dev/null || missing+=("$p"); done
[ -x /usr/bin/time ] || missing+=("time (GNU time, for the peak RSS)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (Debian: apt-get install tar zstd lz4 strace time)" >&2
  exit 1
fi
# shellcheck source=tree.sh
. "$here/bench/tree.sh"
# shellcheck source=rounds.sh
. "$here/bench/rounds.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tova-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The trees. Their names are short and upper case: DOS keeps names in upper
# case, so the restored trees compare with the originals as they are.
big=$work/BIG
if [ -n "${TREE:-}" ]; then cp -a "$TREE/." "$big/"; else cp -a /usr/include/. "$big/"; fi
# Only what a backup takes: regular files and directories.
find "$big" ! -type f ! -type d -delete
# What DOS cannot name is passed over by tova and taken by tar: compare like with like.
# Names in upper case, as a FAT disk keeps them (a restored tree then compares
# as it is); of two names that differ in case only, the second is dropped.
LC_ALL=C find "$big" -mindepth 1 -depth -name '*[abcdefghijklmnopqrstuvwxyz]*' -print0 |
  while IFS= read -r -d '' p; do
    base=${p##*/}
    up="${p%/*}/$(echo "$base" | LC_ALL=C tr abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ)"
    if [ -e "$up" ]; then rm -rf "$p"; else mv "$p" "$up"; fi
  done
# Names DOS has no room for (its forbidden characters, no CP932 form) would be
# passed over by tova and taken by tar.
find "$big" -mindepth 1 -depth -name '*[\\:*?"<>|]*' -exec rm -rf {} + 2>/dev/null || true
LC_ALL=C find "$big" -mindepth 1 -depth -name '*[! -~]*' -exec rm -rf {} + 2>/dev/null || true
# A backup keeps files, not empty directories.
find "$big" -mindepth 1 -depth -type d -empty -delete
smallTree=$work/SMALL
mkdir -p "$smallTree"
for d in $(seq 0 $((small / 100 - 1))); do
  mkdir -p "$smallTree/D$d"
  for f in $(seq 0 99); do printf 'file %d of directory %d of the small tree\n' "$f" "$d" > "$smallTree/D$d/F$f.TXT"; done
done
filesOf() { find "$1" -type f | wc -l; }
echo "trees: BIG $(filesOf "$big") files, $(du -sb "$big" | cut -f1) bytes; SMALL $(filesOf "$smallTree") files;" \
  "$runs rounds; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2

out=$work/out
canDrop=0
[ "${DROP:-0}" = 1 ] && [ -w /proc/sys/vm/drop_caches ] && canDrop=1
cacheThePrograms "$(command -v tar)" "$(command -v zstd)" "$(command -v lz4)"

peakOf() { tail -1 "$work/t.$1" | cut -d' ' -f2; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 0.005)}"; }

rows=()
# row OPERATION PEER-NAME NAME...: one line for each tova of a comparison.
row() {
  local op=$1 peer=$2; shift 2
  local n
  for n in "$@"; do
    rows+=("$(printf '%-26s %-22s %8.3f s %8.3f s %7sx %8d KB' "$op ($n)" "$peer" "$(median "$n")" "$(median "$peer")" \
      "$(ratio "$(median "$n")" "$(median "$peer")")" "$(peakOf "$n")")")
  done
}

vol="TOVA_DRIVE_D=dir:$out/vol"

for t in BIG SMALL; do
  tree=$work/$t
  # Stored backup.
  mapfile -d '' more < <(contestants "-B-$t" "$tree" "$vol" -- B "$t" -s -fD -d)
  measure "tar-cf-$t" "$tree" -- tar -cf "$out/t.tar" "$t" "${more[@]}"
  mv "kept.tar-cf-$t/t.tar" "$t.tar"
  mv "kept.tova-B-$t/vol" "stored-$t"
  row "B $t" "tar-cf-$t" $(names "-B-$t")

  # Restore: C: is the empty output directory; the tree comes back below it.
  mapfile -d '' more < <(contestants "-R-$t" "stored-$t" "TOVA_DRIVE_D=dir:$work/stored-$t" "TOVA_DRIVE_C=dir:$out" -- R -fD)
  measure "tar-xf-$t" "$t.tar" -- tar -xf "$work/$t.tar" -C "$out" "${more[@]}"
  restored=$(find "kept.tova-R-$t" -mindepth 1 -type d -name "$t" -print -quit)
  diff -r "$tree" "$restored" > diff.out 2>&1 || { echo "R $t: the restored tree differs:" >&2; head -5 diff.out >&2; exit 1; }
  row "R $t" "tar-xf-$t" $(names "-R-$t")

  # List, with the tree on the disk for every row's look-up.
  mapfile -d '' more < <(contestants "-L-$t" "stored-$t" "TOVA_DRIVE_D=dir:$work/stored-$t" -- L -fD)
  measure "tar-tvf-$t" "$t.tar" -- tar -tvf "$work/$t.tar" "${more[@]}"
  row "L $t" "tar-tvf-$t" $(names "-L-$t")
done

# Packed backup of the big tree: with the machine's threads and with one.
mapfile -d '' more < <(contestants "-Bp" "$big" "$vol" -- B BIG -s -fD -d -p)
mapfile -d '' one < <(contestants "-Bp-1" "$big" "$vol" TOVA_THREADS=1 -- B BIG -s -fD -d -p)
measure "tar-zstd" "$big" -- tar -I 'zstd -1' -cf "$out/t.tzst" BIG \
  -- "tar-lz4" "$big" -- tar -I lz4 -cf "$out/t.tlz4" BIG "${more[@]}" "${one[@]}"
zstdBytes=$(stat -c %s kept.tar-zstd/t.tzst)
lz4Bytes=$(stat -c %s kept.tar-lz4/t.tlz4)
packedBytes=$(du -sb kept.tova-Bp/vol | cut -f1)
cmp -s kept.tova-Bp/vol/TOVAXXXX.000 kept.tova-Bp-1/vol/TOVAXXXX.000 ||
  { echo "B -p: the set made with threads differs from the one made with TOVA_THREADS=1" >&2; exit 1; }
row "B -p BIG" "tar-zstd" $(names -Bp) $(names -Bp-1)
row "B -p BIG" "tar-lz4" $(names -Bp) $(names -Bp-1)

# System calls per file of a stored backup (every thread counted).
# Counted from the whole trace, not strace -c: its table leaves out the calls
# it has no name for (getxattrat, which reads a file's DOS attributes, is one
# of them on older straces). A call that another thread interrupted shows as
# an "unfinished" line and a "resumed" one: the first is counted.
syscalls() {  # NAME FILES COMMAND...: "calls per file" of one run
  local name=$1 files=$2; shift 2
  rm -rf "$out"; mkdir -p "$out/vol"
  strace -f -o "strace.$name" "$@" > log 2>&1 </dev/null || { echo "failed under strace: $*" >&2; tail -5 log >&2; exit 1; }
  sed -E 's/^[0-9]+ +//' "strace.$name" | awk -v files="$files" '!/^(\+\+\+|---|<\.\.\.)/ { calls++ }
    END { printf "%d calls, %.1f a file", calls, calls / files }'
}
sysRows=()
for t in BIG SMALL; do
  n=$(filesOf "$work/$t")
  sysRows+=("$(printf '%-26s %s' "tar -cf $t" "$(syscalls "tar-$t" "$n" tar -cf "$out/t.tar" "$t")")")
  sysRows+=("$(printf '%-26s %s' "tova B $t" "$(syscalls "tova-$t" "$n" env "$vol" "$tova" B "$t" -s -fD -d)")")
  [ -z "$baseline" ] || sysRows+=("$(printf '%-26s %s' "base B $t" "$(syscalls "base-$t" "$n" env "$vol" "$baseline" B "$t" -s -fD -d)")")
done

# Peak RSS at RSSFILES files: one run each of B, R and L.
rssRows=()
if [ "$rssFiles" -gt 0 ]; then
  many=$work/MANY
  for d in $(seq 0 $(( (rssFiles + 999) / 1000 - 1 ))); do
    mkdir -p "$many/D$d"
    (cd "$many/D$d" && for f in $(seq 0 999); do [ $((d * 1000 + f)) -lt "$rssFiles" ] && echo "$f" > "F$f"; done; true)
  done
  rss() {  # WHAT ENV... -- ARGS...
    local what=$1; shift
    local env=()
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    local p
    for p in "$tova" ${baseline:+"$baseline"}; do
      # Each Restore into an empty directory: the second would replace the first's files.
      rm -rf "$work/manyout"; mkdir -p "$work/manyout"
      /usr/bin/time -f "%e %M" -o time env "${env[@]}" "$p" "$@" > log 2>&1 </dev/null || { echo "failed: $what" >&2; tail -5 log >&2; exit 1; }
      grep -q "Complete." log || { echo "$what did not complete" >&2; tail -5 log >&2; exit 1; }
      read -r s m < time
      rssRows+=("$(printf '%-26s %8.2f s %8d KB' "$what ($([ "$p" = "$tova" ] && echo tova || echo base))" "$s" "$m")")
    done
  }
  rm -rf manyset manyout; mkdir -p manyset manyout
  rss "B $rssFiles files" "TOVA_DRIVE_D=dir:$work/manyset" -- B MANY -s -fD -d
  rss "R $rssFiles files" "TOVA_DRIVE_D=dir:$work/manyset" "TOVA_DRIVE_C=dir:$work/manyout" -- R -fD -o
  rss "L $rssFiles files" "TOVA_DRIVE_D=dir:$work/manyset" -- L -fD
fi

echo
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end; $runs rounds, medians"
echo "packed sets: tova -p $packedBytes bytes, tar zstd -1 $zstdBytes, tar lz4 $lz4Bytes"
printf '%-26s %-22s %10s %10s %8s %11s\n' "operation" "peer" "tova" "peer" "ratio" "peak RSS"
printf '%s\n' "${rows[@]}"
echo
echo "system calls (strace -f, every call of the trace)"
printf '%s\n' "${sysRows[@]}"
if [ ${#rssRows[@]} -gt 0 ]; then
  echo
  echo "peak RSS"
  printf '%s\n' "${rssRows[@]}"
fi
