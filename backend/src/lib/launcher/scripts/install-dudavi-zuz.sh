#!/bin/sh
# Sets up dudavi-zuz: Claude Code on GLM-5.2 (Scaleway) through a LiteLLM proxy on
# 127.0.0.1 port 4000, while the plain `claude` command keeps its usual models.
# Quenbrix carries this script, runs it with /bin/sh and shows every line it prints.
# Running it again is safe: it keeps the proxy key and adds nothing twice.
set -eu
# What this script makes is for this user alone, whatever umask the program was given.
umask 077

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
# A signal ends the script through its exit, so that what it was making is removed.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# What the installer and the launcher share; the build puts the file's text in its place.
# shellcheck source=dudavi-zuz-common.sh
. "${0%/*}/dudavi-zuz-common.sh"
bin_dir="$HOME/.local/bin"
launcher="$bin_dir/dudavi-zuz"
# The PATH of the session that started the program, before this script adds to it.
session_path=$PATH
path_marker="# Added by the dudavi-zuz installer: the launcher's folder on the PATH."
case ${XDG_CONFIG_HOME:-} in
/*) environment_dir="$XDG_CONFIG_HOME/environment.d" ;;
*) environment_dir="$HOME/.config/environment.d" ;;
esac
environment_file="$environment_dir/60-dudavi-zuz.conf"
temporary_dir=${TMPDIR:-/tmp}

# Writes standard input to the file through a temporary file beside it, so that a reader
# never sees half of it. The file gets mode $2, but never more for others than it had.
replace_file() {
  if [ -d "$1" ]; then
    fail "$1 is a folder; remove it and re-run this installer."
  fi
  new_mode=$2
  if old_mode=$(stat -L -c %a -- "$1" 2>/dev/null); then
    new_mode=$(printf '%o' $(((0$old_mode & 0$2) | (0$2 & 0700))))
  fi
  remove_stale_new_files "$1"
  cat >"$1.new.$$"
  chmod "$new_mode" "$1.new.$$"
  mv -f "$1.new.$$" "$1"
}

# Removes the download folders of earlier runs that were killed midway.
remove_stale_downloads() {
  for stale in "$temporary_dir"/dudavi-zuz-uv-*.*; do
    if [ ! -d "$stale" ] || [ -L "$stale" ] || [ ! -O "$stale" ]; then
      continue
    fi
    stale_pid=${stale##*/dudavi-zuz-uv-}
    stale_pid=${stale_pid%%.*}
    case $stale_pid in
    '' | *[!0-9]*) continue ;;
    esac
    kill -0 "$stale_pid" 2>/dev/null || rm -rf -- "$stale"
  done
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
  download_dir=$(mktemp -d "$temporary_dir/dudavi-zuz-uv-$$.XXXXXX")
  trap 'rm -rf "$download_dir"' EXIT
  archive="$download_dir/$uv_archive_folder.tar.gz"
  # -q first: a ~/.curlrc must not change where this goes or what it sends.
  curl -q --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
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

# Whether the litellm that uv installed starts.
litellm_runs() {
  command -v litellm >/dev/null 2>&1 && litellm --version >/dev/null 2>&1 </dev/null
}

# The start-up files the PATH step may read or add to; anything but a regular file there
# (a folder, a pipe that would block the shells read it, a link to nothing) stops it.
check_start_up_file() {
  if [ -L "$1" ] && [ ! -e "$1" ]; then
    fail "Could not add $bin_dir to the PATH in $1: it is a link to a file that does not exist; fix it and re-run this installer."
  fi
  if [ -d "$1" ]; then
    fail "Could not add $bin_dir to the PATH in $1: it is a folder; fix it and re-run this installer."
  fi
  if [ -e "$1" ] && [ ! -f "$1" ]; then
    fail "Could not add $bin_dir to the PATH in $1: it is not a regular file; fix it and re-run this installer."
  fi
}

# Runs a command in a session of its own, away from the terminal the installer may have been
# started from (an interactive bash there stops, waiting to own it), ended after 30 seconds
# where `timeout` is there: a start-up file that waits for something must not hold the
# installer. KILL follows TERM, which an interactive bash ignores.
bounded() {
  set -- timeout -k 5 30 "$@"
  command -v timeout >/dev/null 2>&1 || shift 4
  if command -v setsid >/dev/null 2>&1; then
    set -- setsid -w "$@"
  fi
  "$@"
}

# Whether a new shell of the kind $1 finds this launcher: "sh-login" and "bash-login" (a
# login, which reads /etc/profile and the user's start-up file), "bash-interactive" (a new
# terminal window or tab, which gets the session's PATH and reads ~/.bashrc). A shell that
# does not start in time stops the installer.
finds_launcher() {
  # shellcheck disable=SC2016 # expanded by the shell that is asked
  probe='printf "\n@dudavi-zuz@%s\n" "$(command -v dudavi-zuz)"'
  login_path=/usr/local/bin:/usr/bin:/bin
  case $1 in
  sh-login)
    asked="a new login shell"
    read_file="$HOME/.profile"
    set -- env -i HOME="$HOME" PATH="$login_path" TERM=dumb "$sh_path" -l -c "$probe"
    ;;
  bash-login)
    asked="a new login shell"
    read_file=$(bash_login_file)
    set -- env -i HOME="$HOME" PATH="$login_path" TERM=dumb "$bash_path" -l -c "$probe"
    ;;
  bash-interactive)
    asked="a new terminal"
    read_file="$HOME/.bashrc"
    set -- env PATH="$session_path" HISTFILE=/dev/null "$bash_path" -i -c "$probe"
    ;;
  esac
  probe_status=0
  found=$(bounded "$@" </dev/null 2>/dev/null) || probe_status=$?
  case $probe_status in
  124 | 137)
    fail "Could not ask $asked whether it finds $launcher: it had not started after 30 seconds; something in $read_file, or in what it runs, waits. Fix it and re-run this installer."
    ;;
  esac
  case $found in
  *"
@dudavi-zuz@$launcher") return 0 ;;
  esac
  return 1
}

# The file a login bash reads: the first of these that is there.
bash_login_file() {
  for candidate in "$HOME/.bash_profile" "$HOME/.bash_login"; do
    if [ -e "$candidate" ] || [ -L "$candidate" ]; then
      printf '%s' "$candidate"
      return
    fi
  done
  printf '%s' "$HOME/.profile"
}

# Adds the lines that put the launcher's folder on the PATH to the start-up file $1, once:
# a file that has them already is left as it is.
add_path_lines() {
  check_start_up_file "$1"
  if [ -f "$1" ] && grep -q -F -x -e "$path_marker" "$1"; then
    return
  fi
  if [ -e "$1" ] && [ ! -w "$1" ]; then
    fail "Could not add $bin_dir to the PATH in $1: it cannot be written; fix it and re-run this installer."
  fi
  line_end=""
  if [ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ]; then
    line_end='
'
  fi
  # The shell's own complaint about the file would name no step; ours does.
  if ! {
    printf '%s\n%s\n' "$line_end" "$path_marker"
    cat <<'PROFILE'
if [ -d "$HOME/.local/bin" ]; then
  case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) PATH="$HOME/.local/bin:$PATH" ;;
  esac
fi
PROFILE
  } 2>/dev/null >>"$1"; then
    fail "Could not add $bin_dir to the PATH in $1: it cannot be written; fix it and re-run this installer."
  fi
  shells_changed=yes
}

remove_stale_downloads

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
case ":$PATH:" in
*":$bin_dir:"*) ;;
*) PATH="$PATH:$bin_dir" ;; # where uv puts the litellm command
esac
export PATH
say "  OK uv found: $uv_path"

step "Installing the LiteLLM proxy"
installed_tools=$(uv tool list 2>/dev/null) || installed_tools=""
if printf '%s\n' "$installed_tools" | awk '$1 == "litellm" { found = 1 } END { exit !found }'; then
  if ! uv tool upgrade litellm; then
    litellm_runs ||
      fail "LiteLLM could not be upgraded and the installed one does not start (litellm --version failed); see the lines above."
    say "  ! LiteLLM could not be upgraded; the installed version stays in use."
  fi
else
  uv tool install 'litellm[proxy]' ||
    fail "LiteLLM could not be installed (uv tool install 'litellm[proxy]' failed); see the lines above."
fi
litellm_runs ||
  fail "LiteLLM was installed but does not start (litellm --version failed); see the lines above."
say "  OK LiteLLM ready"

step "Writing configuration to $config_dir"
[ -d "$config_dir" ] || mkdir -p "$config_dir" || fail "Could not make the folder $config_dir."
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
if is_proxy_key "$(stored_proxy_key)"; then
  chmod go= "$key_file"
else
  proxy_key=$(od -A n -N 32 -t x1 /dev/urandom | tr -d ' \n')
  is_proxy_key "$proxy_key" || fail "Could not make a proxy key from /dev/urandom."
  printf '%s' "$proxy_key" | replace_file "$key_file" 600
fi
say "  OK litellm.yaml + local proxy key written"

step "Installing the launcher"
[ -d "$bin_dir" ] || mkdir -p "$bin_dir" || fail "Could not make the folder $bin_dir."
replace_file "$launcher" 755 <<'DUDAVI_ZUZ_LAUNCHER'
@DUDAVI_ZUZ_LAUNCHER@
DUDAVI_ZUZ_LAUNCHER
say "  OK Launcher installed"

step "Ensuring $bin_dir is on your PATH"
# Decided by asking new shells, not by reading their files: a file can name the folder in
# a comment, or be one that the shell never reads.
for start_up_file in .profile .bash_profile .bash_login .bashrc; do
  check_start_up_file "$HOME/$start_up_file"
done
shells_changed=no
sh_path=$(command -v sh) || sh_path=/bin/sh
finds_launcher sh-login || add_path_lines "$HOME/.profile"
bash_path=$(command -v bash) || bash_path=""
if [ -n "$bash_path" ]; then
  finds_launcher bash-login || add_path_lines "$(bash_login_file)"
  finds_launcher bash-interactive || add_path_lines "$HOME/.bashrc"
fi
session_has_it=no
case ":$session_path:" in
*":$bin_dir:"*) session_has_it=yes ;;
esac
if [ "$session_has_it" = no ]; then
  # The desktop session's own PATH, for programs started from it rather than a shell.
  environment_text="# Added by the dudavi-zuz installer: the launcher's folder on your desktop session's PATH.
PATH=\$HOME/.local/bin:\$PATH"
  if [ "$(read_regular_file "$environment_file" 4096 2>/dev/null)" != "$environment_text" ]; then
    [ -d "$environment_dir" ] || mkdir -p "$environment_dir" ||
      fail "Could not make the folder $environment_dir."
    printf '%s\n' "$environment_text" | replace_file "$environment_file" 644
  fi
fi
still_missing() {
  fail "New $1 still do not find $launcher; put $bin_dir on the PATH in $2 yourself (a later line there may set PATH anew)."
}
finds_launcher sh-login || still_missing "login shells" "$HOME/.profile"
if [ -n "$bash_path" ]; then
  finds_launcher bash-login || still_missing "login shells of bash" "$(bash_login_file)"
  finds_launcher bash-interactive || still_missing "terminals" "$HOME/.bashrc"
fi
if [ "$shells_changed" = yes ]; then
  say "  OK Added $bin_dir to your PATH (open a new terminal to pick it up)"
else
  say "  OK $bin_dir already on PATH"
fi
if [ "$session_has_it" = no ]; then
  say "    Programs started from your desktop find it once you log out and back in."
fi

step "Checking the Pennork credential"
if command -v secret-tool >/dev/null 2>&1 && read_keyring_record >/dev/null; then
  say "  OK Pennork credential found (the launcher reads your Scaleway key from it)"
else
  case $(keyring_failure) in
  no-tool)
    say "  ! secret-tool was not found; the launcher needs it to read your key"
    say "    (on Debian: sudo apt install libsecret-tools)."
    ;;
  no-keyring)
    say "  ! No keyring answers in this session (no Secret Service is running), so the"
    say "    Pennork credential cannot be checked; the launcher needs one to read your key."
    ;;
  locked)
    say "  ! The Pennork credential is there, but your keyring is locked; unlock it"
    say "    (Passwords and Keys, or log in again) before running dudavi-zuz."
    ;;
  *)
    say "  ! No Pennork credential found yet - open Pennork and save your Scaleway"
    say "    API key (Settings -> Scaleway API key) before running dudavi-zuz."
    ;;
  esac
fi

say ""
say "Done. Open a NEW terminal and start a GLM-5.2 Claude Code session with:"
say "    dudavi-zuz"
say ""
say "Your normal 'claude' command is unchanged."
exit 0
