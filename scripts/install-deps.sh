#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulation need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libmosquitto-dev libcjson-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libncurses-dev
  mosquitto mosquitto-clients python3 python3-paho-mqtt python3-matplotlib tmux procps
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
