#!/bin/sh
# Starts a LiteLLM proxy for Quenbrix's custom image endpoint on this computer, at
# http://localhost:4000/v1/images/generations (LITELLM_PORT=… for another port), with Docker
# or Podman, whichever is installed. The first start asks for your Nscale API key (or takes
# NSCALE_API_KEY from the environment) and makes the proxy's token; both stay in .env beside
# this script, readable by you alone.
set -eu
cd "$(dirname "$0")"
. ./container-compose.sh
pick_compose

port="${LITELLM_PORT:-4000}"
if [ -z "$(env_value LITELLM_MASTER_KEY)" ]; then
  add_env_value LITELLM_MASTER_KEY "sk-$(random_secret)"
fi
if [ -z "$(env_value NSCALE_API_KEY)" ]; then
  key="${NSCALE_API_KEY:-}"
  if [ -z "$key" ] && [ -t 0 ]; then
    printf 'Your Nscale API key (it is not shown): '
    stty -echo
    trap 'stty echo; exit 130' INT TERM
    IFS= read -r key || true
    stty echo
    trap - INT TERM
    printf '\n'
  fi
  if [ -z "$key" ]; then
    echo "No Nscale API key: run ./start.sh in a terminal, or set NSCALE_API_KEY." >&2
    exit 1
  fi
  add_env_value NSCALE_API_KEY "$key"
fi
LITELLM_MASTER_KEY="$(env_value LITELLM_MASTER_KEY)"
NSCALE_API_KEY="$(env_value NSCALE_API_KEY)"
LITELLM_PORT="$port"
export LITELLM_MASTER_KEY NSCALE_API_KEY LITELLM_PORT

echo "Starting the LiteLLM proxy with $compose…"
# shellcheck disable=SC2086 # `compose` is a command and its first argument
$compose -p quenbrix-flux-litellm up -d

if command -v curl >/dev/null 2>&1; then
  tries=0
  until curl -fsS -o /dev/null "http://127.0.0.1:$port/health/liveliness"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 120 ]; then
      echo "The proxy did not answer on port $port. Its log: $compose -p quenbrix-flux-litellm logs" >&2
      exit 1
    fi
    sleep 1
  done
fi
echo "The proxy runs. In Quenbrix: Settings → Image generation → Custom endpoint (advanced):"
echo "  Image endpoint URL: http://localhost:$port/v1/images/generations"
echo "  Model: flux"
echo "  Access token: the value of LITELLM_MASTER_KEY in $(pwd)/.env"
echo "Stop it with ./stop.sh."
