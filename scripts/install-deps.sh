#!/usr/bin/env bash
# Installs the Debian packages of the named sets, but only those that are
# missing; through sudo when not root. On failure apt's own output is shown.
#
#   scripts/install-deps.sh [SET...]      (default: build)
#
#   build    what `make run` and `make test` need: compilers, CMake, the
#            library's dependencies, Qt 6, GoogleTest, libmicrohttpd (the
#            server's HTTP), the python set, the Python modules,
#            compound-file readers and HTTP clients (curl, requests, libcurl
#            for bench_server) the tests and benchmarks use, and the readers
#            the Markdown and HTML outputs are read back with (pandoc,
#            html5lib, headless Chromium)
#   python   what `pip install .` needs offline, for Debian's python3 or any
#            other CPython: the library's build dependencies, pybind11, Debian's
#            Python headers and venv, and the setuptools, wheel and pip wheels
#            of /usr/share/python-wheels
#   fuzz     what `make fuzz` needs: the library's build dependencies, clang
#            and its sanitizer/libFuzzer runtime
#   package  what `make package` needs: the build set, dpkg-dev and file
#            (dpkg-shlibdeps)
#   format   clang-format, for the formatting check of .ci/run
set -euo pipefail

# The library's own needs, common to every build.
core=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libssl-dev libzip-dev libexpat1-dev
  nlohmann-json3-dev
)
python=(
  "${core[@]}"
  pybind11-dev python3 python3-dev python3-venv
  python3-setuptools-whl python3-wheel-whl python3-pip-whl
)
build=(
  "${python[@]}"
  libgtest-dev libgmock-dev
  qt6-base-dev
  python3-pybind11 python3-pytest
  python3-setuptools python3-pip python3-wheel
  python3-dask python3-distributed
  python3-olefile libgsf-bin python3-jsonschema
  libmicrohttpd-dev curl python3-requests libcurl4-openssl-dev
  pandoc python3-html5lib chromium
)
fuzz=("${core[@]}" clang libclang-rt-14-dev)
package=("${build[@]}" dpkg-dev file)
format=(clang-format)

usage() {
  echo "usage: $0 [build|python|fuzz|package|format]..." >&2
  exit 2
}

[ $# -eq 0 ] && set -- build
wanted=()
for set in "$@"; do
  case "$set" in
    build) wanted+=("${build[@]}") ;;
    python) wanted+=("${python[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    format) wanted+=("${format[@]}") ;;
    -h | --help) usage ;;
    *)
      echo "$0: unknown set '$set'" >&2
      usage
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "$0: not root and no sudo; install these packages first: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# apt runs quietly; its whole output is kept and shown when a step fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  if ! "${sudo[@]}" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: '${*:1:2}' failed (apt's output above)" >&2
    exit 1
  fi
}
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "${missing[@]}"
