#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 10).
# Any crash, leak or sanitizer report fails the script; findings stay in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"
mkdir -p "$build/artifacts"
for target in projectfile options compareversions tarheader; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  # Options: the build command's option set; seeds of its usual argument lists.
  case "$target" in
    projectfile) printf 'projectname=app\nlanguage=rust\n# c\n=x\n' > "$corpus/seed" ;;
    options) printf -- '-x\0/opt/w\0-v\0dir' > "$corpus/seed" ;;
    compareversions) printf 'v1.2.3\0%s' '1.2.3-rc.1' > "$corpus/seed" ;;
    # Header fields are taken from the end of the input, the name from what is left.
    tarheader) printf 'resources/caf\303\251/a.txt\377\377\377\177\000\001\000\000\001\0000' \
      > "$corpus/seed" ;;
  esac
  "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" 2>"$build/$target.log" ||
    { tail -50 "$build/$target.log"; exit 1; }
done
