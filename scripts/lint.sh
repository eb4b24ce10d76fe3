#!/usr/bin/env bash
# Checks that the sources pass .clang-format and .clang-tidy. Needs a configured build/ (for
# compile_commands.json); test.sh makes one.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
out=$(git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -n 4 clang-tidy -p build --quiet 2>/dev/null |
  grep -E 'warning:|error:' || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "lint: clean"
