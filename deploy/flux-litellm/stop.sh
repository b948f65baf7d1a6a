#!/bin/sh
# Stops the LiteLLM proxy that start.sh started, and removes its container; .env keeps the
# key and the token for the next start.
set -eu
cd "$(dirname "$0")"
. ./container-compose.sh
pick_compose
# shellcheck disable=SC2086 # `compose` is a command and its first argument
$compose -p quenbrix-flux-litellm down
echo "The LiteLLM proxy is stopped."
