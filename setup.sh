#!/usr/bin/env bash
# Installs what is missing, builds zafto into build/, and runs it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# A rustup installation puts cargo in ~/.cargo/bin, which a non-login shell may not have on PATH.
if ! command -v cargo >/dev/null && [[ -x $HOME/.cargo/bin/cargo ]]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo
build/zafto help
build/zafto list-templates
