#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the fuzzers need, but
# only those that are missing; quiet, and through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev
  qt6-base-dev
  libzip-dev libexpat1-dev
  pybind11-dev python3-pybind11 python3-dev python3-pytest
  python3-setuptools python3-pip python3-venv python3-wheel
  python3-dask python3-distributed
  python3 python3-olefile libgsf-bin
  clang libclang-rt-14-dev
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
