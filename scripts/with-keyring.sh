#!/usr/bin/env bash
# with-keyring.sh [--no-login-keyring | --no-daemon] CMD...
# Runs CMD against a private Secret Service: a fresh temporary HOME, a D-Bus session bus of
# its own and a gnome-keyring-daemon whose login keyring is unlocked (throwaway password)
# and is the default collection. The caller's own keyring is neither seen nor touched, and
# no display is needed. Exits with CMD's status; the daemon, the bus and HOME are removed.
#   --no-login-keyring  the daemon runs but has no keyring to store into
#   --no-daemon         nothing serves secrets on the bus
set -euo pipefail

usage() {
  echo "usage: $0 [--no-login-keyring | --no-daemon] CMD..." >&2
  exit 2
}

mode=unlocked
case "${1:-}" in
--no-login-keyring) mode=missing; shift ;;
--no-daemon) mode=none; shift ;;
esac
if (($# == 0)); then
  usage
fi

# Started from a command that already runs inside such a sandbox: reuse it.
if [[ $mode == unlocked && "${QUENBRIX_KEYRING_SANDBOX:-}" == 1 && "$1" != --inside &&
  -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec "$@"
fi

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-keyring.sh: $tool is missing (apt-get install dbus gnome-keyring libglib2.0-bin)" >&2
    exit 127
  fi
done

if [[ "$1" != --inside ]]; then
  sandbox=$(mktemp -d "${TMPDIR:-/tmp}/quenbrix-keyring.XXXXXX")
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox/home" "$sandbox/runtime"
  chmod 700 "$sandbox/runtime"
  # A bus that starts nothing on demand: only the daemon started below serves secrets, and
  # a prompt (which needs a display) fails at once instead of hanging.
  cat >"$sandbox/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$sandbox/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
    HOME="$sandbox/home" \
    XDG_RUNTIME_DIR="$sandbox/runtime" \
    XDG_DATA_HOME="$sandbox/home/.local/share" \
    XDG_CONFIG_HOME="$sandbox/home/.config" \
    XDG_CACHE_HOME="$sandbox/home/.cache" \
    QUENBRIX_KEYRING_SANDBOX=1 \
    dbus-run-session --config-file="$sandbox/bus.conf" -- "$0" --inside "$mode" "$@" || status=$?
  exit "$status"
fi
mode=$2
shift 2

# Inside the private session bus from here on.
secrets_call() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method "org.freedesktop.Secret.Service.$1" "${@:2}"
}

if [[ $mode == none ]]; then
  exec "$@"
fi

if [[ $mode == missing ]]; then
  gnome-keyring-daemon --foreground --components=secrets >"$HOME/keyring-daemon.log" 2>&1 &
else
  printf %s pass | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring-daemon.log" 2>&1 &
fi
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

secrets_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
    grep -q true
}

# A minute at most: a loaded machine starts the daemon slowly.
ready=0
for _ in $(seq 600); do
  if secrets_owned; then
    ready=1
    break
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if ((!ready)); then
  echo "with-keyring.sh: gnome-keyring-daemon did not come up:" >&2
  cat "$HOME/keyring-daemon.log" >&2
  exit 1
fi

# The unlocked login keyring must be the default collection, where new items go.
if [[ $mode == unlocked && "$(secrets_call ReadAlias default)" == "(objectpath '/',)" ]]; then
  secrets_call SetAlias default /org/freedesktop/secrets/collection/login >/dev/null
fi

status=0
"$@" || status=$?
exit "$status"
