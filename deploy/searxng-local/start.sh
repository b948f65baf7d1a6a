#!/bin/sh
# Starts SearXNG for Quenbrix's web search on this computer, at http://localhost:8888
# (SEARXNG_PORT=… for another port), with Docker or Podman, whichever is installed.
# The first start makes the server's secret and keeps it in .env beside this script.
set -eu
cd "$(dirname "$0")"
. ./container-compose.sh
pick_compose

port="${SEARXNG_PORT:-8888}"
if [ -z "$(env_value SEARXNG_SECRET)" ]; then
  add_env_value SEARXNG_SECRET "$(random_secret)"
fi
SEARXNG_SECRET="$(env_value SEARXNG_SECRET)"
SEARXNG_PORT="$port"
export SEARXNG_SECRET SEARXNG_PORT

echo "Starting SearXNG with $compose…"
# shellcheck disable=SC2086 # `compose` is a command and its first argument
$compose -p quenbrix-searxng up -d

address="http://localhost:$port"
if command -v curl >/dev/null 2>&1; then
  tries=0
  until curl -fsS -o /dev/null "http://127.0.0.1:$port/search?q=quenbrix&format=json"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 90 ]; then
      echo "SearXNG did not answer at $address. Its log: $compose -p quenbrix-searxng logs" >&2
      exit 1
    fi
    sleep 1
  done
fi
echo "SearXNG runs at $address."
echo "In Quenbrix: Settings → Web search → On this computer, then Save & test."
echo "Stop it with ./stop.sh."
