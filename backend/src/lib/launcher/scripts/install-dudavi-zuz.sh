#!/bin/sh
# Sets up dudavi-zuz: Claude Code on GLM-5.2 (Scaleway) through a LiteLLM proxy on
# 127.0.0.1 port 4000, while the plain `claude` command keeps its usual models.
# Quenbrix carries this script, runs it with /bin/sh and shows every line it prints.
# Running it again is safe: it keeps the proxy key and adds nothing twice.
set -eu

# The uv release installed when uv is missing, and the SHA-256 of its archive.
uv_version=0.6.14
uv_archive_folder=uv-x86_64-unknown-linux-musl
uv_url="https://github.com/astral-sh/uv/releases/download/$uv_version/$uv_archive_folder.tar.gz"
uv_sha256=0cac4df0cb3457b154f2039ae471e89cd4e15f3bd790bbb3cb0b8b40d940b93e

say() { printf '%s\n' "$*"; }
step() {
  say ""
  say "> $1"
}
fail() {
  printf '  X %s\n' "$*" >&2
  exit 1
}

# What the installer and the launcher share; the build puts the file's text in its place.
# shellcheck source=dudavi-zuz-common.sh
. "${0%/*}/dudavi-zuz-common.sh"
bin_dir="$HOME/.local/bin"

# Writes standard input to the file through a temporary file beside it, so that a reader
# never sees half of it.
replace_file() {
  cat >"$1.new.$$"
  chmod "$2" "$1.new.$$"
  mv -f "$1.new.$$" "$1"
}

install_uv() {
  machine=$(uname -m)
  case $machine in
  x86_64 | amd64) ;;
  *)
    say "  X uv is required. On this machine ($machine) install it first from"
    say "    https://docs.astral.sh/uv/ and then re-run this installer."
    exit 1
    ;;
  esac
  command -v curl >/dev/null 2>&1 || fail "curl is needed to download uv; install curl first."
  download_dir=$(mktemp -d)
  trap 'rm -rf "$download_dir"' EXIT
  archive="$download_dir/$uv_archive_folder.tar.gz"
  curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
    --output "$archive" "$uv_url"
  digest=$(sha256sum "$archive")
  digest=${digest%%[[:space:]]*}
  if [ "$digest" != "$uv_sha256" ]; then
    fail "The uv download does not match its pinned SHA-256 (expected $uv_sha256, got $digest); nothing was installed."
  fi
  tar -xzf "$archive" -C "$download_dir" "$uv_archive_folder/uv" "$uv_archive_folder/uvx"
  mkdir -p "$bin_dir"
  for tool in uv uvx; do
    replace_file "$bin_dir/$tool" 755 <"$download_dir/$uv_archive_folder/$tool"
  done
}

# Whether ~/.profile already names the bin folder outside a comment (Debian's stock file
# puts it on the PATH once it exists).
profile_names_bin_dir() {
  [ -f "$1" ] || return 1
  # shellcheck disable=SC2016,SC2088 # the profile's own text, not expanded here
  grep -v '^[[:space:]]*#' "$1" |
    grep -F -q -e '$HOME/.local/bin' -e '${HOME}/.local/bin' -e '~/.local/bin' -e "$bin_dir"
}

say "Setting up dudavi-zuz (Claude Code -> LiteLLM -> Scaleway GLM-5.2)"

step "Checking prerequisites"
if ! claude_path=$(command -v claude); then
  say ""
  say "  X Claude Code is required but was not found on your PATH."
  say ""
  say "    Install it, then re-run this installer:"
  say "        npm install -g @anthropic-ai/claude-code"
  say ""
  say "    (Claude Code needs Node.js 18 or newer: https://nodejs.org/)"
  say ""
  exit 1
fi
say "  OK Claude Code found: $claude_path"

uv_path=$(command -v uv) || uv_path=""
if [ -z "$uv_path" ] && [ -x "$bin_dir/uv" ]; then
  # An earlier run installed it; the PATH we were started with may not have the folder yet.
  PATH="$bin_dir:$PATH"
  uv_path="$bin_dir/uv"
fi
if [ -z "$uv_path" ]; then
  say "  - Installing uv..."
  install_uv
  PATH="$bin_dir:$PATH"
  uv_path=$(command -v uv) || fail "uv was installed into $bin_dir but cannot be found there."
fi
export PATH
say "  OK uv found: $uv_path"

step "Installing the LiteLLM proxy"
installed_tools=$(uv tool list 2>/dev/null) || installed_tools=""
if printf '%s\n' "$installed_tools" | grep -q '^litellm'; then
  uv tool upgrade litellm || true
else
  uv tool install 'litellm[proxy]' || true
fi
say "  OK LiteLLM ready"

step "Writing configuration to $config_dir"
mkdir -p "$config_dir"
chmod 700 "$config_dir"
replace_file "$config_file" 644 <<'YAML'
# LiteLLM configuration of dudavi-zuz, rewritten by its installer at every run.
# The Scaleway key is never written to this file: LiteLLM reads it from the environment
# variable SCW_SECRET_KEY, which the dudavi-zuz launcher sets for the proxy alone.
model_list:
  - model_name: "glm-5.2"
    litellm_params:
      model: "openai/glm-5.2"
      api_base: "https://api.scaleway.ai/v1"
      api_key: "os.environ/SCW_SECRET_KEY"
      drop_params: true

general_settings:
  master_key: "os.environ/DUDAVI_ZUZ_PROXY_KEY"
YAML
if [ -f "$key_file" ] && is_proxy_key "$(stored_proxy_key)"; then
  chmod 600 "$key_file"
else
  proxy_key=$(od -A n -N 32 -t x1 /dev/urandom | tr -d ' \n')
  is_proxy_key "$proxy_key" || fail "Could not make a proxy key from /dev/urandom."
  (
    umask 077
    printf '%s' "$proxy_key" | replace_file "$key_file" 600
  )
fi
say "  OK litellm.yaml + local proxy key written"

step "Installing the launcher"
mkdir -p "$bin_dir"
launcher="$bin_dir/dudavi-zuz"
[ ! -d "$launcher" ] || fail "$launcher is a folder; remove it and re-run this installer."
replace_file "$launcher" 755 <<'DUDAVI_ZUZ_LAUNCHER'
@DUDAVI_ZUZ_LAUNCHER@
DUDAVI_ZUZ_LAUNCHER
say "  OK Launcher installed"

step "Ensuring $bin_dir is on your PATH"
profile="$HOME/.profile"
if profile_names_bin_dir "$profile"; then
  say "  OK $bin_dir already on PATH"
else
  if [ -s "$profile" ] && [ -n "$(tail -c 1 "$profile")" ]; then
    printf '\n' >>"$profile"
  fi
  cat >>"$profile" <<'PROFILE'

# Added by the dudavi-zuz installer: the launcher's folder on the PATH.
if [ -d "$HOME/.local/bin" ]; then
  case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) PATH="$HOME/.local/bin:$PATH" ;;
  esac
fi
PROFILE
  say "  OK Added $bin_dir to your PATH (open a new terminal to pick it up)"
fi

step "Checking the Pennork credential"
if command -v secret-tool >/dev/null 2>&1 && read_keyring_record >/dev/null; then
  say "  OK Pennork credential found (the launcher reads your Scaleway key from it)"
else
  if ! command -v secret-tool >/dev/null 2>&1; then
    say "  ! secret-tool was not found; the launcher needs it to read your key"
    say "    (on Debian: sudo apt install libsecret-tools)."
  fi
  say "  ! No Pennork credential found yet - open Pennork and save your Scaleway"
  say "    API key (Settings -> Scaleway API key) before running dudavi-zuz."
fi

say ""
say "Done. Open a NEW terminal and start a GLM-5.2 Claude Code session with:"
say "    dudavi-zuz"
say ""
say "Your normal 'claude' command is unchanged."
exit 0
