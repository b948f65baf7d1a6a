#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  - the unit tests, built with AddressSanitizer and UndefinedBehaviorSanitizer, and the replay
#    of every fuzz target's saved corpus (ctest label `unit`; the timed fuzzing sessions,
#    label `fuzz-session`, are left out: their outcome depends on chance and on the load);
#  - the credential-store tests against a real Secret Service (a private D-Bus session with
#    an unlocked gnome-keyring and a fresh HOME);
#  - the page's own tests (vitest);
#  - the end-to-end tests, which drive the real program's window under a private X server;
#  - the Debian package, made from that same build, checked, installed, started and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENBRIX_SANITIZE=ON -DQUENBRIX_BUILD_APP=OFF
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"

if [[ -x scripts/with-keyring.sh ]] && ctest --test-dir build/asan -N -L keyring | grep -q 'Total Tests: [1-9]'; then
  scripts/with-keyring.sh ctest --test-dir build/asan -L keyring --output-on-failure
fi

if [[ -f ui/package.json ]]; then
  (cd ui && npm test)
fi

if [[ -f backend/src/platform/linux/CMakeLists.txt ]]; then
  # The program, its end-to-end tests and the package; the unit tests and benchmarks were
  # built above.
  cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENBRIX_BUILD_UNIT_TESTS=OFF -DQUENBRIX_BUILD_BENCHMARKS=OFF
  cmake --build build/app -j "$jobs"
  if ctest --test-dir build/app -N -L e2e | grep -q 'Total Tests: [1-9]'; then
    scripts/with-display.sh ctest --test-dir build/app -L e2e --output-on-failure
  fi
fi

# ---- The Debian package ----
# Made from build/app above (no build of its own), then checked by lintian, appstreamcli and
# desktop-file-validate, installed into this machine, started under the end-to-end harness
# and removed again; check-package.sh removes it whatever happens.
if [[ -f backend/src/platform/linux/CMakeLists.txt ]]; then
  scripts/package.sh build/app
  scripts/check-package.sh build/app
fi
# ---- end of the Debian package ----
