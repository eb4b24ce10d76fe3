#!/usr/bin/env bash
set -u
# Runs the fenced block under "## Using it" in README.md line by line, as a new user would paste it
# at the root of a clone after ./setup.sh. The root is a fresh directory holding build/zafto (the
# binary of the tree under test, so the sanitizer build runs its own), the pinned node_modules and
# a copy of tests/fixtures; a stand-in kolbretd that ends by itself is first on PATH. Every line
# must succeed, but for validate, which may report only the missing wasm32-wasip1 Rust target;
# the last line, run, must relay exactly what the stand-in wrote.
#
#   walkthrough.sh SOURCE_DIR ZAFTO_BIN

if (($# != 2)); then
  echo "usage: $0 SOURCE_DIR ZAFTO_BIN" >&2
  exit 2
fi
src=$1
zafto=$2
app=myapp # the project that the walk-through makes

fail() {
  echo "FAIL: $*"
  failed=1
}
failed=0

block=$(awk '
  fence && /^```/ { closed = 1; exit }
  fence { print; next }
  /^## / { section = ($0 == "## Using it"); next }
  section && /^```/ { fence = 1 }
  END { exit !closed }
' "$src/README.md") || {
  echo "FAIL: no closed fenced block under \"## Using it\" in $src/README.md"
  exit 1
}

wizer=$src/node_modules/@bytecodealliance/wizer-linux-x64/wizer
if [[ ! -x $wizer ]]; then
  echo "FAIL: $wizer is missing; run ./setup.sh"
  exit 1
fi

work=$(mktemp -d) && work=$(cd "$work" && pwd -P) || exit 1
root=$work/root
mkdir -p "$root/build" "$root/tests" "$work/bin" "$work/tmp" || exit 1
ln -s "$zafto" "$root/build/zafto" || exit 1
ln -s "$src/node_modules" "$root/node_modules" || exit 1
# A copy, so that nothing npm does through the library link can write into the source tree.
cp -R "$src/tests/fixtures" "$root/tests/" || exit 1

cat >"$work/bin/kolbretd" <<'EOF'
#!/bin/sh
set -u
# Announces itself and names the archive that the configuration after -f loads, then ends.
conf=
while [ $# -gt 0 ]; do
  if [ "$1" = -f ] && [ $# -gt 1 ]; then conf=$2; fi
  shift
done
echo "stand-in kolbretd"
grep -o 'quorix\.app("[^"]*")' "$conf"
EOF
chmod +x "$work/bin/kolbretd" || exit 1

# Lines in the order that validate's handlers may print them; only the target check may fail.
validate_only_target_missing() {
  local out=$1
  grep -q '^Node\.js version .* is OK$' "$out" &&
    grep -q '^npm version .* is OK$' "$out" &&
    grep -q '^Cargo version .* is OK$' "$out" &&
    grep -qx 'Failed to find the wasm32-wasip1 target check output above for more details\.' "$out" &&
    [[ $(grep -c '^\[ERROR\] ' "$out") == 1 ]] &&
    grep -qx '\[ERROR\] one or more dependencies are not met see output for details' "$out"
}

# The stand-in kolbretd comes first; npm takes what its cache holds without asking the registry,
# so a machine that has built a JavaScript project before needs no network here.
export PATH="$work/bin:$PATH"
export TMPDIR="$work/tmp"
export npm_config_prefer_offline=true
cd "$root" || exit 1

n=0
last_line=
while IFS= read -r line; do
  case $line in '' | '#'*) continue ;; esac
  n=$((n + 1))
  out=$work/$n.out
  err=$work/$n.err
  echo "\$ $line"
  eval "$line" </dev/null >"$out" 2>"$err"
  status=$?
  cat "$out" "$err"
  echo "[exit status $status]"
  last_line=$line
  case $line in
    *"zafto validate"*)
      if ((status == 0)); then
        [[ $(tail -n 1 "$out") == "[INFO] All dependencies verified" ]] ||
          fail "validate exited 0 without its success line"
      elif ((status != 1)) || ! validate_only_target_missing "$out"; then
        fail "validate: expected exit 0, or exit 1 with only the wasm32-wasip1 target missing"
      fi
      ;;
    *) ((status == 0)) || fail "exit status $status from: $line" ;;
  esac
done <<<"$block"

if ((n == 0)); then
  fail "the block under \"## Using it\" holds no command"
else
  expected=$work/expected.out
  printf 'Starting kolbretstand-in kolbretd\nquorix.app("%s/target/target.tar")\n' "$root/$app" \
    >"$expected"
  cmp -s "$expected" "$out" ||
    fail "the last line ($last_line) did not relay the stand-in kolbretd; expected:
$(cat "$expected")"
fi
[[ -f $root/$app/node_modules/quorix-js/package.json ]] ||
  fail "$app/node_modules/quorix-js does not lead to the library given with -i"

if ((failed)); then
  echo "walk-through failed; its directory is kept: $work"
  exit 1
fi
cd / && rm -rf "$work"
echo "walk-through: $n lines as written in README.md"
