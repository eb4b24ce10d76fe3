#!/usr/bin/env bash
# Installs what the build needs and is missing: Debian packages, then the pinned npm packages
# (QuickJS sources, Wizer). On a machine that has everything it installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git tar
  libgtest-dev libgmock-dev libarchive-dev
  clang lld wasi-libc libclang-rt-dev-wasm32 libclang-rt-dev patch
  clang-format clang-tidy
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
# The Rust tool-chain usually comes from rustup in ~/.cargo/bin; Debian's is the fallback.
if ! command -v cargo >/dev/null && [[ ! -x $HOME/.cargo/bin/cargo ]]; then
  missing+=(cargo rustc)
fi
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.zafto-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "installing npm packages from package-lock.json"
  npm ci --ignore-scripts --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
