#!/bin/sh
# Stops the SearXNG that start.sh started, and removes its container; .env keeps the secret
# for the next start.
set -eu
cd "$(dirname "$0")"
. ./container-compose.sh
pick_compose
# shellcheck disable=SC2086 # `compose` is a command and its first argument
$compose -p quenbrix-searxng down
echo "SearXNG is stopped."
