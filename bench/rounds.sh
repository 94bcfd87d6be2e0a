# shellcheck shell=bash disable=SC2154  # work, out, runs, tova, baseline, canDrop: the caller's
# Sourced by the benchmarks that time tova against other programs in
# interleaved rounds. The caller sets work (its scratch directory), out (the
# output directory every run starts from empty), runs (rounds), tova and
# baseline (another tova binary, or empty), and canDrop=1 where the page
# cache may be dropped, then calls cacheThePrograms with the peers it runs.

# The programs and their libraries, read back into the cache after a drop,
# and the host files tova reads at start: the time zone and the CP932 converter.
cacheThePrograms() {  # PROGRAM...
  programs=()
  local p f
  for p in "$@" "$tova" ${baseline:+"$baseline"}; do
    programs+=("$p")
    while read -r lib; do programs+=("$lib"); done < <(ldd "$p" 2>/dev/null | awk '$(NF-1) ~ /^\// { print $(NF-1) }')
  done
  for f in /etc/localtime /usr/lib/*/gconv/gconv-modules.cache /usr/lib/*/gconv/CP932.so; do
    [ -f "$f" ] && programs+=("$f")
  done
  return 0
}

# Written back (and dropped where allowed), then the input and the programs
# read again.
settle() {
  sync
  [ "$canDrop" = 1 ] && echo 3 > /proc/sys/vm/drop_caches
  find "$1" -type f -print0 | xargs -0 cat > /dev/null
  cat "${programs[@]}" > /dev/null
}

# measure NAME INPUT -- COMMAND... [-- NAME INPUT -- COMMAND...]...: every
# round runs each command once, in turn, and the times go to $work/t.NAME
# (one "seconds peak_kb" a line). The output of the last round stays in
# $work/kept.NAME, its log in $work/log.NAME. A tova (or baseline) run that
# does not end "Complete." ends the benchmark.
measure() {
  local names=() inputs=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1"); inputs+=("$2"); shift 3
    local c=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do c+=("$(printf '%q' "$1")"); shift; done
    [ $# -gt 0 ] && shift
    commands+=("${c[*]}")
  done
  local i r
  for i in "${!names[@]}"; do : > "$work/t.${names[$i]}"; done
  for r in $(seq 1 "$runs"); do
    for i in "${!names[@]}"; do
      rm -rf "$out"; mkdir -p "$out/vol"
      settle "${inputs[$i]}"
      # The wall time from a clock of nanoseconds (GNU time counts whole
      # hundredths, too coarse for a run of a tenth of a second); the peak
      # memory from GNU time.
      local began ended
      began=$(date +%s%N)
      /usr/bin/time -f "%e %M" -o "$work/time" bash -c "${commands[$i]}" > "$work/log" 2>&1 </dev/null || {
        echo "failed: ${commands[$i]}" >&2; tail -5 "$work/log" >&2; exit 1; }
      ended=$(date +%s%N)
      awk -v ns=$((ended - began)) '{ printf "%.4f %s\n", ns / 1e9, $2 }' "$work/time" >> "$work/t.${names[$i]}"
      case ${names[$i]} in
        tova*|base*) grep -q "Complete." "$work/log" ||
                       { echo "${names[$i]} did not complete" >&2; tail -5 "$work/log" >&2; exit 1; } ;;
      esac
      if [ "$r" = "$runs" ]; then
        rm -rf "$work/kept.${names[$i]}"; mv "$out" "$work/kept.${names[$i]}"; cp "$work/log" "$work/log.${names[$i]}"
      fi
    done
  done
}

median() { sort -n "$work/t.$1" | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }

# tova and, when given, the baseline, as arguments of measure.
contestants() {  # NAME-SUFFIX INPUT ENV... -- ARGS...
  local suffix=$1 input=$2; shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  printf '%s\0' -- "tova$suffix" "$input" -- env "${env[@]}" "$tova" "$@"
  [ -n "$baseline" ] && printf '%s\0' -- "base$suffix" "$input" -- env "${env[@]}" "$baseline" "$@"
  return 0
}
names() { echo "tova$1"; [ -z "$baseline" ] || echo "base$1"; }
