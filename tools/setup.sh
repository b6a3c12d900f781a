#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev
  googletest libgtest-dev libgmock-dev
  libfmt-dev libcli11-dev nlohmann-json3-dev
  gdb-multiarch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and not root, and sudo is not available" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq; then
  echo "setup: apt-get update failed" >&2
  exit 1
fi
for p in "${missing[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1; then
    echo "setup: package '$p' cannot be found in the configured Debian archives" >&2
    exit 1
  fi
done
if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/touchkey-setup.log 2>&1; then
  echo "setup: apt-get install failed for: ${missing[*]} (see /tmp/touchkey-setup.log)" >&2
  tail -n 20 /tmp/touchkey-setup.log >&2
  exit 1
fi
echo "setup: installed ${#missing[@]} packages"
