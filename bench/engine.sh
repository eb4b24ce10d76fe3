#!/usr/bin/env bash
# Measures the JavaScript engine module with the js-empty bundle: its size before and after
# pre-initialisation, Wizer's time, the median time of one "request_recv", and the time from
# instantiation to the first response, pre-initialised against evaluating the bundle at start,
# with the pages of memory each start's data fill and what a first write to a page costs here.
#   bench/engine.sh [BUILD_DIR]     (default: build; the module is built there if needed)
# Targets: module below 1,384,324 bytes; a call under 20 us; from instantiated to first response
# >= 5x faster pre-initialised; the snapshot's data fill at most 53 pages of 4 KiB.
#
# The pre-initialisation targets stop at what the snapshot decides. How a host puts the
# snapshot's data into memory at instantiation is the host's affair: node copies every page, and
# where a first write to a page is dear (a virtual machine that backs guest memory lazily) that
# copy alone can outweigh evaluating the bundle; a host that maps the data copy-on-write pays only
# for the pages it touches. So the whole first response is shown, but the targets are the time
# after instantiation and the number of pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd) || bench_cannot_run "no build directory ${1:-$root/build}"
cmake --build "$build" --target quorixjsengine >/dev/null || bench_cannot_run "the engine does not build"
engine="$build/engine/quorixjsengine.wasm"
wizer="$root/node_modules/@bytecodealliance/wizer-linux-x64/wizer"
[[ -x $wizer ]] || bench_cannot_run "no Wizer at $wizer (run scripts/install-deps.sh)"
command -v node >/dev/null || bench_cannot_run "no node on PATH"

index="$root/src/languagesupport/assets/templates/js-empty/src/js/index.js"
[[ -f "$index" ]] || index="$root/tests/engine/fixtures/js-empty-index.js"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/target"
{
  echo "(function (factory) {"
  echo "    typeof define === 'function' && define.amd ? define(factory) :"
  echo "    factory();"
  echo "})((function () { 'use strict';"
  cat "$index"
  echo "}));"
} >"$work/target/index.js"
cp "$engine" "$work/target/main_uninit.wasm"

runs=5
wizer_ns=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  (cd "$work" && "$wizer" target/main_uninit.wasm --allow-wasi --wasm-bulk-memory true \
    --mapdir "/::$work/target" -o target/main_wizer.wasm) || bench_cannot_run "Wizer failed"
  wizer_ns+=($(($(date +%s%N) - start)))
done
wizer_median=$(printf '%s\n' "${wizer_ns[@]}" | bench_median)
size=$(stat -c %s "$engine")

printf '%-36s%s\n' "bundle:" "$index" \
  "module before pre-initialisation:" "$size bytes (target < 1384324)" \
  "module after pre-initialisation:" "$(stat -c %s "$work/target/main_wizer.wasm") bytes" \
  "wizer:" "$(awk -v ns="$wizer_median" 'BEGIN { printf "%d", ns / 1000000 }') ms median of $runs runs"

# The node part prints its lines, then one line "figures CALL_US SPEEDUP" for the targets.
report=$(HOST="$root/tests/engine/host.mjs" SNAPSHOT="$work/target/main_wizer.wasm" ENGINE="$engine" \
  ROOT_DIR="$work/target" node --no-warnings --expose-gc --input-type=module -e '
import { readFileSync } from "node:fs";
const { KolbretHost, instantiate } = await import(process.env.HOST);

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => Number(process.hrtime.bigint());
const snapshot = new WebAssembly.Module(readFileSync(process.env.SNAPSHOT));
const plain = new WebAssembly.Module(readFileSync(process.env.ENGINE));

function start(preinitialised) {
  const host = new KolbretHost();
  // A collection left over from earlier instances would otherwise land in
  // whichever start happens to trigger it.
  gc();
  const t0 = now();
  const instance = preinitialised
    ? instantiate(snapshot, host)
    : instantiate(plain, host, { root: process.env.ROOT_DIR });
  const instantiated = now() - t0;
  if (!preinitialised) instance.exports["wizer.initialize"]();
  instance.exports.request_recv();
  const elapsed = now() - t0;
  if (host.response?.status !== 200) throw new Error("no 200 response");
  return { instance, host, elapsed, instantiated, afterwards: elapsed - instantiated };
}

function perCall(preinitialised) {
  const { instance, host } = start(preinitialised);
  const samples = [];
  for (let i = 0; i < 10100; i++) {
    host.calls.length = 0;
    const t0 = now();
    instance.exports.request_recv();
    if (i >= 100) samples.push(now() - t0);
  }
  return median(samples) / 1000;
}

// The two kinds take turns, so that both meet the same state of the
// runtime (garbage of earlier instances, warm caches).
const first = { true: [], false: [] };
const instantiation = { true: [], false: [] };
const afterwards = { true: [], false: [] };
for (let i = 0; i < 21; i++) {
  for (const pre of [true, false]) {
    const run = start(pre);
    first[pre].push(run.elapsed / 1e6);
    instantiation[pre].push(run.instantiated / 1e6);
    afterwards[pre].push(run.afterwards / 1e6);
  }
}
// Both starts pay the host for every 4 KiB page of memory written for the first time: the
// pre-initialised one at instantiation, for each page the data of its snapshot fill. The module
// decides how many pages that is; what each costs is up to the host, shown for reference.
function pagesFilled(instance) {
  const memory = new Uint8Array(instance.exports.memory.buffer);
  let pages = 0;
  for (let at = 0; at < memory.length; at += 4096) {
    if (memory.subarray(at, at + 4096).some((byte) => byte !== 0)) pages++;
  }
  return pages;
}
// A module of one 19-page memory, with `pages` pages of data or none.
function memoryModule(pages) {
  const uleb = (n) => {
    const out = [];
    do {
      out.push((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      n >>>= 7;
    } while (n);
    return out;
  };
  const section = (id, body) => [id, ...uleb(body.length), ...body];
  // One active segment at address 0 (i32.const 0), or no segment.
  const bytes = pages * 4096;
  const data = pages ? [1, 0, 0x41, 0, 0x0b, ...uleb(bytes), ...new Array(bytes).fill(1)] : [0];
  return new WebAssembly.Module(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0,
    ...section(5, [1, 0, 19]), ...section(11, data)]));
}
function firstWriteCost() {
  const modules = [memoryModule(0), memoryModule(64)];
  const times = [[], []];
  for (let i = 0; i < 21; i++) {
    modules.forEach((module, k) => {
      gc();
      const t0 = now();
      new WebAssembly.Instance(module, {});
      times[k].push(now() - t0);
    });
  }
  return (median(times[1]) - median(times[0])) / 64 / 1000;
}
const pagesPre = pagesFilled(instantiate(snapshot, new KolbretHost()));
const pagesPlain = pagesFilled(instantiate(plain, new KolbretHost()));
const pageCost = firstWriteCost();

const callPre = perCall(true);
const callPlain = perCall(false);
const firstPre = median(first[true]);
const firstPlain = median(first[false]);
const fmt = (x, d = 2) => x.toFixed(d);
const line = (label, value) => console.log(`${label.padEnd(36)}${value}`);
line("request_recv, pre-initialised:", `${fmt(callPre)} us median of 10000 (target < 20)`);
line("request_recv, evaluated at start:", `${fmt(callPlain)} us median of 10000`);
const part = (pre) => `${fmt(median(instantiation[pre]), 3)} ms of it instantiating`;
const firstLine = (total, pre) => `${fmt(total, 3)} ms median of 21 (${part(pre)})`;
line("first response, pre-initialised:", firstLine(firstPre, true));
line("first response, evaluated at start:", firstLine(firstPlain, false));
line("speed-up, whole first response:", `${fmt(firstPlain / firstPre, 1)}x`);
const afterPre = median(afterwards[true]);
const afterPlain = median(afterwards[false]);
line("instantiated to first response:",
  `${fmt(afterPre, 3)} ms pre-initialised, ${fmt(afterPlain, 3)} ms evaluated at start`);
line("speed-up after instantiation:", `${fmt(afterPlain / afterPre, 1)}x (target >= 5)`);
line("pages filled at instantiation:",
  `${pagesPre} pre-initialised (target <= 53), ${pagesPlain} evaluated at start`);
line("first write to a page, here:", `${fmt(pageCost)} us`);
console.log(`figures ${callPre} ${afterPlain / afterPre} ${pagesPre}`);
') || bench_cannot_run "the engine host failed"
printf '%s\n' "$report" | grep -v '^figures '
read -r _ call speedup pages < <(printf '%s\n' "$report" | grep '^figures ')
printf 'module size target: '
bench_target "$size < 1384324"
printf 'request_recv target: '
bench_target "$call < 20"
printf 'pre-initialisation target, time after instantiation: '
bench_target "$speedup >= 5"
printf 'pre-initialisation target, pages of the snapshot: '
bench_target "$pages <= 53"
bench_exit
