#!/usr/bin/env bash
# Checks that the sources pass .clang-format and .clang-tidy. Needs a configured build/ (for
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

# clang-format reports what it would change and fails for that alone; set -e ends the script.
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror

# clang-tidy's own stderr carries counts of the warnings it suppressed, so it is kept apart and
# shown only when clang-tidy did not finish; its diagnostics go to stdout.
tidy_out=$(mktemp)
tidy_err=$(mktemp)
trap 'rm -f "$tidy_out" "$tidy_err"' EXIT
status=0
git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -n 4 clang-tidy -p build --quiet \
  >"$tidy_out" 2>"$tidy_err" || status=$?
# A compile error also ends clang-tidy with a failure status, after printing it as a diagnostic.
if grep -E 'warning:|error:' "$tidy_out"; then
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
if ((status != 0)); then
  cat "$tidy_out" "$tidy_err" >&2
  echo "lint: clang-tidy failed (xargs status $status) without a diagnostic" >&2
  exit 2
fi
echo "lint: clean"
