# Sourced by the benchmarks: makeTree DIR MEGABYTES DIRECTORIES writes
# DIRECTORIES x 100 files of about MEGABYTES in all under DIR/D0, DIR/D1, ...:
# every other file random bytes (F<n>.BIN), the rest base64 text (F<n>.TXT).
makeTree() {
  local tree=$1 megabytes=$2 dirs=$3
  local files=$((dirs * 100))
  local per=$((megabytes * 1024 * 1024 / files))
  local d f n size dir
  set +o pipefail  # base64 ends on a closed pipe
  for d in $(seq 0 $((dirs - 1))); do
    dir=$tree/D$d
    mkdir -p "$dir"
    for f in $(seq 0 99); do
      n=$((d * 100 + f))
      size=$(( per / 2 + (n * 7919 % per) ))
      if [ $((n % 2)) = 0 ]; then head -c "$size" /dev/urandom > "$dir/F$n.BIN"
      else head -c $((size * 3 / 4)) /dev/urandom | base64 | head -c "$size" > "$dir/F$n.TXT"; fi
    done
  done
  set -o pipefail
}
