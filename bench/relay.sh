#!/usr/bin/env bash
# How fast `zafto run` passes the daemon's output on: a stand-in kolbretd writes SIZE bytes
# (default 1 GiB) through the tool into a pipe, and the same stream goes through `dd bs=1024`,
# which reads with the same limit of 1024 bytes per read. Reports wall-clock throughput and the
# relaying process's own CPU time for both, best of RUNS (default 3), and fails when the tool
# reaches less than 0.8 times dd's throughput. Exit status as bench/lib.sh says (0 met, 1 missed,
# 2 cannot measure).
#
#   bench/relay.sh [path/to/zafto]        (default: $ZAFTO_BIN, else build/zafto)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
zafto=${1:-${ZAFTO_BIN:-$here/../build/zafto}}
zafto=$(cd "$(dirname "$zafto")" && pwd)/$(basename "$zafto")
size=${SIZE:-1073741824}
runs=${RUNS:-3}
[[ -x $zafto ]] || bench_cannot_run "no executable at $zafto; build first or pass its path"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tmp" "$work/app"
: > "$work/app/target.tar"
cat > "$work/bin/kolbretd" <<SCRIPT
#!/bin/sh
exec head -c $size /dev/zero
SCRIPT
chmod 755 "$work/bin/kolbretd"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
holds() { awk "BEGIN { exit !($1) }"; }

# Seconds of user plus system time of the children that a shell waited for, from `times`.
cpu_of() {
  sed -n 2p "$1" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%.3f", t
  }'
}

# One run: prints "wall cpu" in seconds; the relayed byte count must be size.
run_zafto() {
  local t0 t1 got
  t0=$(now)
  got=$(cd "$work" && PATH="$work/bin:$PATH" TMPDIR="$work/tmp" \
        bash -c '"$@"; times > "'"$work"'/times"' _ "$zafto" run app | wc -c)
  t1=$(now)
  # "Starting kolbret" comes before the daemon's bytes.
  (( got == size + 16 )) || bench_cannot_run "zafto relayed $got bytes, expected $((size + 16))"
  echo "$(calc "$t1 - $t0") $(cpu_of "$work/times")"
}

run_dd() {
  local t0 t1 got
  t0=$(now)
  got=$("$work/bin/kolbretd" | bash -c 'dd bs=1024 2>/dev/null; times > "'"$work"'/times"' | wc -c)
  t1=$(now)
  (( got == size )) || bench_cannot_run "dd relayed $got bytes, expected $size"
  echo "$(calc "$t1 - $t0") $(cpu_of "$work/times")"
}

best() {  # best wall time of $runs runs of $1, with that run's CPU time
  local best_wall="" best_cpu="" wall cpu
  for ((i = 0; i < runs; i++)); do
    read -r wall cpu < <("$1") || exit 2
    if [[ -z $best_wall ]] || holds "$wall < $best_wall"; then
      best_wall=$wall best_cpu=$cpu
    fi
  done
  echo "$best_wall $best_cpu"
}

# A run that cannot measure says why on standard error and gives no figures.
read -r z_wall z_cpu < <(best run_zafto) || bench_cannot_run "the zafto runs gave no figures"
read -r d_wall d_cpu < <(best run_dd) || bench_cannot_run "the dd runs gave no figures"
mib=$(calc "$size / 1048576")
z_rate=$(calc "$mib / $z_wall")
d_rate=$(calc "$mib / $d_wall")
ratio=$(calc "$z_rate / $d_rate")
printf 'bytes relayed     %d (best of %d runs)\n' "$size" "$runs"
printf 'zafto run         %8.1f MiB/s  wall %6.2f s  cpu %6.2f s\n' "$z_rate" "$z_wall" "$z_cpu"
printf 'dd bs=1024        %8.1f MiB/s  wall %6.2f s  cpu %6.2f s\n' "$d_rate" "$d_wall" "$d_cpu"
printf 'ratio             %8.2f (target >= 0.80): ' "$ratio"
bench_target "$ratio >= 0.8"
bench_exit
