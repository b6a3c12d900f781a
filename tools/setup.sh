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
  clang libclang-rt-14-dev libfuzzer-14-dev
  gtkwave xvfb xauth libjs-dygraphs chromium parallel libpng-dev
  gdb-multiarch
  qemu-system-arm
  libcpp-httplib-dev chromium-driver python3-selenium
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

# Another apt or dpkg (an unattended upgrade, a second setup) may hold the package
# manager's lock: wait for it, a bounded time, instead of failing at once.
lock_wait=${TOUCHKEY_APT_LOCK_WAIT:-600}  # seconds
case "$lock_wait" in
  ''|*[!0-9]*) echo "setup: TOUCHKEY_APT_LOCK_WAIT must be a whole number of seconds, not '$lock_wait'" >&2; exit 1 ;;
esac
lock_log=$(mktemp)
trap 'rm -f "$lock_log"' EXIT

# Runs the command; while it fails because the lock is held, retries every 5 s
# for at most lock_wait seconds. Its output goes to $lock_log (and to stderr when
# it fails for another reason). Returns the command's status.
with_apt_lock() {
  local waited=0 status
  while :; do
    status=0
    "$@" >"$lock_log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then return 0; fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$lock_log"; then
      return "$status"
    fi
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "setup: the package manager is still locked by another apt or dpkg after ${lock_wait} s; giving up" >&2
      return "$status"
    fi
    echo "setup: the package manager is locked by another apt or dpkg; waiting (${waited} s of at most ${lock_wait} s)" >&2
    sleep 5
    waited=$((waited + 5))
  done
}

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! with_apt_lock "${sudo[@]}" apt-get update -qq; then
  echo "setup: apt-get update failed" >&2
  tail -n 20 "$lock_log" >&2
  exit 1
fi
for p in "${missing[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1; then
    echo "setup: package '$p' cannot be found in the configured Debian archives" >&2
    exit 1
  fi
done
if ! with_apt_lock "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  cp "$lock_log" /tmp/touchkey-setup.log
  echo "setup: apt-get install failed for: ${missing[*]} (see /tmp/touchkey-setup.log)" >&2
  tail -n 20 /tmp/touchkey-setup.log >&2
  exit 1
fi
cp "$lock_log" /tmp/touchkey-setup.log
echo "setup: installed ${#missing[@]} packages"
