#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build (build/) and once
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# A rustup installation puts cargo in ~/.cargo/bin, which a non-login shell may not have on PATH.
if ! command -v cargo >/dev/null && [[ -x $HOME/.cargo/bin/cargo ]]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
scripts/lint.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAFTO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
# The engine tests exercise wasm and node, not our C++; the plain run covers them.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE engine)

# A short fuzzing pass over the parsers (project file, option sets, version comparison).
fuzz/run.sh 10
