# shellcheck shell=sh disable=SC2034 # `compose` is for the scripts that source this file
# Sourced by start.sh and stop.sh: finds the compose tool of Docker or of Podman, whichever
# this computer has, and sets `compose` to the command that runs it.
# The same file is in each starter folder of deploy/, so each folder works on its own.

pick_compose() {
  if command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
    if docker compose version >/dev/null 2>&1; then
      compose="docker compose"
    elif command -v docker-compose >/dev/null 2>&1; then
      compose="docker-compose"
    else
      echo "Docker is installed but has no compose tool. On Debian or Ubuntu:" >&2
      echo "  sudo apt install docker-compose" >&2
      return 1
    fi
  elif command -v podman >/dev/null 2>&1; then
    if command -v podman-compose >/dev/null 2>&1; then
      compose="podman-compose"
    elif podman compose version >/dev/null 2>&1; then
      compose="podman compose"
    else
      echo "Podman is installed but has no compose tool. On Debian or Ubuntu:" >&2
      echo "  sudo apt install podman-compose" >&2
      return 1
    fi
  elif command -v docker >/dev/null 2>&1; then
    echo "Docker is installed, but its service cannot be reached. Start it and let your user" >&2
    echo "use it, then log in again:" >&2
    echo "  sudo systemctl enable --now docker" >&2
    echo "  sudo usermod -aG docker \"\$USER\"" >&2
    return 1
  else
    echo "This needs Docker or Podman, with its compose tool. On Debian or Ubuntu:" >&2
    echo "  sudo apt install podman podman-compose" >&2
    echo "or Docker Engine with its compose plugin: https://docs.docker.com/engine/install/" >&2
    return 1
  fi
}

# A random secret of 32 bytes, as 64 hexadecimal digits.
random_secret() {
  od -An -N32 -tx1 /dev/urandom | tr -d ' \n'
}

# The value of NAME in the .env file, empty when it is not there.
env_value() {
  [ -f .env ] || return 0
  sed -n "s/^$1=//p" .env | head -n 1
}

# Adds NAME=VALUE to the .env file, which only this user can read.
add_env_value() {
  (
    umask 077
    printf '%s=%s\n' "$1" "$2" >>.env
  )
  chmod 600 .env
}
