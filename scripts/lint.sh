#!/usr/bin/env bash
# Checks that the sources, the tests and the fuzz targets pass .clang-format and .clang-tidy. Needs a configured build/ (for
# compile_commands.json); test.sh makes one.
# Exit status: 0 clean, 1 the tools found something to fix, 2 a tool is missing or failed.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in clang-format clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint: $tool not found" >&2
    exit 2
  fi
done
if [[ ! -f build/compile_commands.json ]]; then
  echo "lint: build/compile_commands.json missing; configure build/ first" >&2
  exit 2
fi

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# clang-format names each place it would change on stderr, as an error with this text.
status=0
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror 2>"$err" || status=$?
if grep -q 'code should be clang-formatted' "$err"; then
  cat "$err" >&2
  echo "lint: clang-format found problems" >&2
  exit 1
fi
if ((status != 0)); then
  cat "$err" >&2
  echo "lint: clang-format failed (xargs status $status) without a finding" >&2
  exit 2
fi

# clang-tidy's own stderr carries counts of the warnings it suppressed, so it is kept apart and
# shown only when clang-tidy did not finish; its diagnostics go to stdout.
# The fuzz targets are built apart (fuzz/run.sh) and are not in build/'s compile commands; they
# are checked with the flags their build gives them that matter to the checks.
status=0
git ls-files 'src/*.cpp' 'tests/*.cpp' | xargs -P "$(nproc)" -n 4 clang-tidy -p build --quiet \
  >"$out" 2>"$err" || status=$?
for file in $(git ls-files 'fuzz/*.cpp'); do
  clang-tidy --quiet "$file" -- -std=c++20 -Isrc >>"$out" 2>>"$err" || status=$?
done
# A compile error also ends clang-tidy with a failure status, after printing it as a diagnostic.
if grep -E 'warning:|error:' "$out"; then
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
if ((status != 0)); then
  cat "$out" "$err" >&2
  echo "lint: clang-tidy failed (status $status) without a diagnostic" >&2
  exit 2
fi
echo "lint: clean"
