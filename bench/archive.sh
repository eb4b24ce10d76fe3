#!/usr/bin/env bash
# The archive step of a build against GNU tar on the same tree: `zafto build` of a Rust project
# whose cargo is a stand-in that does nothing (the module is already in place), so the build's
# time is the archive's; then `tar -cf` of the project's resources directory. Two trees:
#   mixed  20,000 files of 4 KiB in 100 directories plus four files of 256 MiB; the big files are
#          sparse unless BENCH_DENSE=1, which writes them out (zeros either way)
#   small  100,000 files of 0 to 200 bytes in 100 directories
#   bench/archive.sh [path/to/zafto] [runs]
# Default binary: $ZAFTO_BIN, else build/zafto (./setup.sh builds it; use an optimised build).
# Default runs: 5 per tree, after one warm-up run of each program. BENCH_DIR puts the trees
# somewhere else than a new temporary directory; about 2.7 GB of free space is needed.
# Targets, per tree: median wall time at most 1.0x GNU tar's; peak RSS under 16 MiB.
# A benchmark, not a test; exit status as bench/lib.sh says (0 met, 1 missed, 2 cannot measure).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
bin="${1:-${ZAFTO_BIN:-$root/build/zafto}}"
runs="${2:-5}"

if [[ ! -x "$bin" ]]; then
  bench_cannot_run "no executable at $bin; build it first (./setup.sh) or pass its path"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [[ -z "${EPOCHREALTIME:-}" || ! -x /usr/bin/time ]]; then
  bench_cannot_run "needs bash 5 (EPOCHREALTIME) and GNU time (/usr/bin/time)"
fi

work="${BENCH_DIR:-}"
if [[ -z "$work" ]]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cargo"
chmod +x "$work/bin/cargo"

# A Rust project named bench under $work/$1 with its module in place; prints its path.
new_project() {
  local project="$work/$1/project"
  rm -rf "$project/resources"
  mkdir -p "$project/resources" "$project/target/wasm32-wasip1/release"
  printf 'language = rust\nprojectname = bench\n' >"$project/quorix.project"
  printf '\0asm\1\0\0\0' >"$project/target/wasm32-wasip1/release/bench.wasm"
  echo "$project"
}

mixed="$(new_project mixed)"
echo "building the mixed tree in $mixed ..."
block="$(head -c 4096 /dev/zero | tr '\0' 'r')"
for ((d = 0; d < 100; d++)); do
  dir="$mixed/resources/d$d"
  mkdir -p "$dir"
  for ((f = 0; f < 200; f++)); do
    printf '%s' "$block" >"$dir/f$f.txt"
  done
done
for i in 1 2 3 4; do
  if [[ "${BENCH_DENSE:-0}" == 1 ]]; then
    head -c 256M /dev/zero >"$mixed/resources/big$i.bin"
  else
    truncate -s 256M "$mixed/resources/big$i.bin"
  fi
done

small="$(new_project small)"
echo "building the small tree in $small ..."
text="$(head -c 200 /dev/zero | tr '\0' 's')"
for ((d = 0; d < 100; d++)); do
  dir="$small/resources/d$d"
  mkdir -p "$dir"
  for ((f = 0; f < 1000; f++)); do
    # Sizes spread evenly over 0..200, the same on every run.
    printf '%s' "${text:0:$(((d * 1000 + f) * 7919 % 201))}" >"$dir/f$f.txt"
  done
done

# Runs "$@" once; prints "<wall microseconds> <peak RSS KiB>".
measure() {
  local t0 t1 rss
  t0="${EPOCHREALTIME/[.,]/}"
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
  t1="${EPOCHREALTIME/[.,]/}"
  rss="$(tail -n 1 "$work/rss")"
  echo "$((10#$t1 - 10#$t0)) $rss"
}

# Measures both programs on one tree, alternating, and records its targets.
#   bench_tree NAME PROJECT EXPECTED_ENTRIES
bench_tree() {
  local name="$1" project="$2" expected="$3"
  local zafto_times=() tar_times=() zafto_rss=() tar_rss=() t m
  # GNU time runs programs, not shell functions.
  local zafto=(env PATH="$work/bin:$PATH" "$bin" build "$project")
  local gnu=(tar -cf "$work/gnu.tar" -C "$project" resources)
  if ! "${zafto[@]}" >"$work/build.out" 2>&1; then
    echo "zafto build failed on the $name tree:" >&2
    cat "$work/build.out" >&2
    exit 2
  fi
  "${gnu[@]}"
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure "${zafto[@]}")
    zafto_times+=("$t") zafto_rss+=("$m")
    read -r t m < <(measure "${gnu[@]}")
    tar_times+=("$t") tar_rss+=("$m")
  done

  local entries zt tt zr tr_ ratio
  entries="$(tar -tf "$project/target/target.tar" | wc -l)"
  zt="$(printf '%s\n' "${zafto_times[@]}" | bench_median)"
  tt="$(printf '%s\n' "${tar_times[@]}" | bench_median)"
  zr="$(printf '%s\n' "${zafto_rss[@]}" | sort -n | tail -n 1)"
  tr_="$(printf '%s\n' "${tar_rss[@]}" | sort -n | tail -n 1)"
  ratio="$(awk -v a="$zt" -v b="$tt" 'BEGIN { printf "%.2f", a / b }')"

  echo "== $name tree"
  echo "archive: $(stat -c %s "$project/target/target.tar") bytes, $entries entries (expected $expected)"
  echo "GNU tar: $(stat -c %s "$work/gnu.tar") bytes"
  echo "zafto build  wall ms: $(printf '%s\n' "${zafto_times[@]}" | awk '{ printf "%d ", $1 / 1000 }')"
  echo "GNU tar -cf  wall ms: $(printf '%s\n' "${tar_times[@]}" | awk '{ printf "%d ", $1 / 1000 }')"
  echo "zafto build  median wall: $((zt / 1000)) ms   peak RSS: $zr KiB"
  echo "GNU tar -cf  median wall: $((tt / 1000)) ms   peak RSS: $tr_ KiB"
  [[ "$entries" == "$expected" ]] ||
    bench_cannot_run "the $name archive holds $entries entries, expected $expected"
  printf 'wall-time ratio zafto/tar: %s (target <= 1.00): ' "$ratio"
  bench_target "$ratio <= 1.0"
  printf 'peak RSS under 16 MiB: '
  bench_target "$zr < 16384"
  rm -f "$work/gnu.tar"
}

echo "runs: $runs per tree (after one warm-up each); big files: $([[ "${BENCH_DENSE:-0}" == 1 ]] && echo dense || echo sparse)"
# Directories, files, the module entry and the manifest.
bench_tree mixed "$mixed" $((100 + 20000 + 4 + 2))
bench_tree small "$small" $((100 + 100000 + 2))
bench_exit
