#!/usr/bin/env bash
# Start-up cost of the tool: wall time and page faults of `zafto help >/dev/null` against
# /bin/true, and the tool's peak resident memory.
#   bench/startup.sh [path/to/zafto] [runs]
# Default binary: $ZAFTO_BIN, else build/zafto (./setup.sh builds it). Default runs: 500.
# Targets: median wall time within 1.5x that of /bin/true plus 1 ms; median page faults at most
# 1.5x those of /bin/true (a tool that loads the shared C++ runtime makes about 1.8x); peak RSS
# under 4 MiB. The page faults need GNU time (/usr/bin/time); without it the bench cannot measure.
# A benchmark, not a test; exit status as bench/lib.sh says (0 met, 1 missed, 2 cannot measure).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
bin="${1:-${ZAFTO_BIN:-$root/build/zafto}}"
runs="${2:-500}"

if [[ ! -x "$bin" ]]; then
  bench_cannot_run "no executable at $bin; build it first (./setup.sh) or pass its path"
fi
if [[ -z "${EPOCHREALTIME:-}" ]]; then
  bench_cannot_run "needs bash 5 (EPOCHREALTIME)"
fi

# Runs "$@" $runs times, printing one wall time in microseconds per line; EPOCHREALTIME is read
# without starting a process, so the figure is the command's own fork, exec and run.
time_runs() {
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    t0="${EPOCHREALTIME/[.,]/}"
    "$@" >/dev/null
    t1="${EPOCHREALTIME/[.,]/}"
    echo $((10#$t1 - 10#$t0))
  done
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Warm the page cache so that the first runs do not measure the disk.
for _ in 1 2 3 4 5; do "$bin" help >/dev/null; /bin/true; done

# Alternate in blocks so that neither command gets all the quiet moments.
blocks=10
per_block=$(((runs + blocks - 1) / blocks))
saved_runs=$runs
runs=$per_block
for ((b = 0; b < blocks; b++)); do
  time_runs /bin/true >>"$tmp/true"
  time_runs "$bin" help >>"$tmp/zafto"
done
runs=$saved_runs

true_med="$(bench_median <"$tmp/true")"
zafto_med="$(bench_median <"$tmp/zafto")"

# Page faults (minor and major) and peak resident set size in KiB, from GNU time: the median of
# the faults and the largest peak of several runs.
fault_runs=21
peak_kib=0
rss_note=""
if [[ -x /usr/bin/time ]]; then
  for ((i = 0; i < fault_runs; i++)); do
    /usr/bin/time -f '%R %F' /bin/true 2>&1 >/dev/null | tail -n 1 |
      awk '{ print $1 + $2 }' >>"$tmp/true_faults"
    read -r minor major kib < <(/usr/bin/time -f '%R %F %M' "$bin" help 2>&1 >/dev/null | tail -n 1)
    echo $((minor + major)) >>"$tmp/zafto_faults"
    ((kib > peak_kib)) && peak_kib=$kib
  done
  true_faults="$(bench_median <"$tmp/true_faults")"
  zafto_faults="$(bench_median <"$tmp/zafto_faults")"
else
  true_faults=""
  zafto_faults=""
  # Without GNU time: poll the child's high-water mark until it exits. The last reading can miss
  # the very end of the run, so the figure is a lower bound.
  rss_note=" (lower bound, polled)"
  for _ in 1 2 3 4 5; do
    kib="$(bash -c 'kill -STOP $$; exec "$0" help >/dev/null' "$bin" &
      pid=$!
      while [[ "$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)" != T ]]; do :; done
      kill -CONT "$pid"
      hwm=0
      while [[ -r /proc/$pid/status ]]; do
        v="$(awk '/^VmHWM:/ {print $2}' /proc/$pid/status 2>/dev/null || true)"
        [[ -n "$v" ]] && hwm=$v
      done
      wait "$pid" || true
      echo "$hwm")"
    ((kib > peak_kib)) && peak_kib=$kib
  done
fi

awk -v t="$true_med" -v z="$zafto_med" -v n="$((per_block * blocks))" -v rss="$peak_kib" \
  -v bin="$bin" -v note="$rss_note" 'BEGIN {
  limit = 1.5 * t + 1000
  printf "binary:            %s\n", bin
  printf "runs each:         %d\n", n
  printf "median /bin/true:  %.3f ms\n", t / 1000
  printf "median zafto help: %.3f ms\n", z / 1000
  printf "median ratio:      %.2fx\n", z / t
  printf "time target:       %.3f ms (1.5x true + 1 ms): ", limit / 1000
}'
bench_target "$zafto_med <= 1.5 * $true_med + 1000"
printf 'peak RSS:          %d KiB (%.1f MiB)%s, under 4 MiB: ' "$peak_kib" \
  "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')" "$rss_note"
bench_target "$peak_kib < 4096"
if [[ -z "$zafto_faults" ]]; then
  bench_cannot_run "page faults: not measured; they need GNU time at /usr/bin/time"
fi
awk -v t="$true_faults" -v z="$zafto_faults" -v n="$fault_runs" 'BEGIN {
  printf "page faults:       /bin/true %d, zafto help %d (%.2fx; medians of %d runs)\n", t, z, z / t, n
  printf "fault target:      at most %.0f (1.5x true): ", 1.5 * t
}'
bench_target "$zafto_faults <= 1.5 * $true_faults"
bench_exit
