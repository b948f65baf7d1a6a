#!/bin/sh
# Builds the page into ui/dist. Installs the locked packages first when node_modules is
# missing or older than the lock file.
set -eu
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
cd "$ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent build -- --logLevel warn
