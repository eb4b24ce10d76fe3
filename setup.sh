#!/usr/bin/env bash
# Installs what is missing, builds zafto into build/, and runs it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
echo
build/zafto help
build/zafto list-templates
