#!/usr/bin/env bash
# Builds the Debian package of Quenbrix:
#   scripts/package.sh [BUILD_DIR]
# From a fresh clone it installs what is missing, builds the program in build/package
# (RelWithDebInfo, without the tests and benchmarks) and writes
# BUILD_DIR/package/quenbrix_<version>_<architecture>.deb. A build folder that is already
# configured is packaged as it is (scripts/test.sh hands it build/app), so nothing is built
# twice. Install the result with `sudo apt install ./build/package/package/quenbrix_…deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/package}"

scripts/install-deps.sh

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENBRIX_BUILD_TESTS=OFF -DQUENBRIX_BUILD_BENCHMARKS=OFF
fi

# The package is what users run: no development server, no sanitizers, optimized.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
if [[ -n "$(cache_value QUENBRIX_DEV_SERVER)" ]]; then
  echo "package.sh: $build is a development build (QUENBRIX_DEV_SERVER is set)" >&2
  exit 1
fi
if [[ "$(cache_value QUENBRIX_SANITIZE)" == "ON" ]]; then
  echo "package.sh: $build is built with the sanitizers" >&2
  exit 1
fi
case "$(cache_value CMAKE_BUILD_TYPE)" in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *)
    echo "package.sh: $build is not an optimized build (CMAKE_BUILD_TYPE)" >&2
    exit 1
    ;;
esac

cmake --build "$build" -j "$(nproc)"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB)
packages=("$build"/package/*.deb)
if [[ ${#packages[@]} -ne 1 || ! -f "${packages[0]}" ]]; then
  echo "package.sh: cpack wrote no single package into $build/package" >&2
  exit 1
fi
echo "Package: ${packages[0]}"
