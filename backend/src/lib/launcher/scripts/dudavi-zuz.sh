#!/bin/sh
# dudavi-zuz: Claude Code on GLM-5.2 (Scaleway) through the local LiteLLM proxy.
# Written by the dudavi-zuz installer that Quenbrix runs; rewritten at every run of it.
# The Scaleway key is read from the keyring item where Quenbrix keeps its keys, at every
# start, and only the proxy gets it: Claude Code (and whatever it runs) sees the proxy's
# address and its local key, nothing else.
set -eu

fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

# What the installer and the launcher share; the build puts the file's text in its place.
# shellcheck source=dudavi-zuz-common.sh
. "${0%/*}/dudavi-zuz-common.sh"
log_file="$config_dir/litellm.log"
error_log_file="$config_dir/litellm.err.log"
# The process id of the LiteLLM this launcher started, and a digest of the keys it was given.
pid_file="$config_dir/litellm.pid"
keys_digest_file="$config_dir/litellm.keys"
lock_file="$config_dir/launcher.lock"
proxy_url="http://127.0.0.1:4000"

# Reads what the keyring lookup printed, its NUL bytes made 0xFF (never part of UTF-8),
# then a space and the lookup's exit status, and prints "key:" and the member
# "scaleway_api_key" trimmed of Unicode white space; "unreadable" when the lookup failed;
# "nul" when the key holds a NUL (it cannot be passed on); "none" when there is no key:
# when the text is not one JSON object of valid UTF-8 nested at most 128 deep, when one of
# the record's seven members is not a string or appears twice, or when anything follows
# the object, as Quenbrix then reads the record as empty too.
# Runs with LC_ALL=C, so every string function counts bytes.
# shellcheck disable=SC2016 # an awk program, expanded by awk
read_scaleway_key='
function ch(at) { return substr(text, at, 1) }
function skip_space() { while (pos <= n && index(" \t\n\r", ch(pos)) > 0) pos++ }
function hex_value(digits,    i, d, value) {
  if (length(digits) != 4) { bad = 1; return 0 }
  value = 0
  for (i = 1; i <= 4; i++) {
    d = index("0123456789abcdef", tolower(substr(digits, i, 1)))
    if (d == 0) { bad = 1; return 0 }
    value = value * 16 + d - 1
  }
  return value
}
function utf8(c) {
  if (c < 128) return sprintf("%c", c)
  if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
  if (c < 65536) return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
  return sprintf("%c%c%c%c", 240 + int(c / 262144), 128 + int(c / 4096) % 64, 128 + int(c / 64) % 64, 128 + c % 64)
}
function escape_code(    c, low) {
  c = hex_value(substr(text, pos, 4)); pos += 4
  if (bad) return 0
  if (c >= 56320 && c < 57344) { bad = 1; return 0 }
  if (c >= 55296 && c < 56320) {
    if (substr(text, pos, 2) != "\\u") { bad = 1; return 0 }
    pos += 2
    low = hex_value(substr(text, pos, 4)); pos += 4
    if (bad || low < 56320 || low >= 57344) { bad = 1; return 0 }
    c = 65536 + (c - 55296) * 1024 + (low - 56320)
  }
  return c
}
# The rest of a character of UTF-8 that starts with byte `c`, checked as Quenbrix checks
# it: no overlong form, no surrogate, nothing above U+10FFFF.
function multibyte(c,    first, count, low, high, i, b, out) {
  first = code[c]
  if (first >= 194 && first <= 223) { count = 1; low = 128; high = 191 }
  else if (first == 224) { count = 2; low = 160; high = 191 }
  else if (first == 237) { count = 2; low = 128; high = 159 }
  else if (first >= 225 && first <= 239) { count = 2; low = 128; high = 191 }
  else if (first == 240) { count = 3; low = 144; high = 191 }
  else if (first >= 241 && first <= 243) { count = 3; low = 128; high = 191 }
  else if (first == 244) { count = 3; low = 128; high = 143 }
  else { bad = 1; return "" }
  out = c
  for (i = 1; i <= count; i++) {
    b = code[ch(pos)] + 0
    if (b < low || b > high) { bad = 1; return "" }
    out = out ch(pos++)
    low = 128; high = 191
  }
  return out
}
function read_string(    out, c, e, u) {
  string_nul = 0
  if (ch(pos) != "\"") { bad = 1; return "" }
  pos++
  out = ""
  while (!bad) {
    if (pos > n) { bad = 1; return "" }
    c = ch(pos++)
    if (c == "\"") return out
    if (index(controls, c) > 0) { bad = 1; return "" }
    if (code[c] >= 128) { out = out multibyte(c); continue }
    if (c != "\\") { out = out c; continue }
    e = ch(pos++)
    if (e == "\"" || e == "\\" || e == "/") out = out e
    else if (e == "b") out = out "\b"
    else if (e == "f") out = out "\f"
    else if (e == "n") out = out "\n"
    else if (e == "r") out = out "\r"
    else if (e == "t") out = out "\t"
    else if (e == "u") {
      u = escape_code()
      # Kept as 0xFF, never part of UTF-8: a name that holds a NUL names no member.
      if (u == 0) { string_nul = 1; out = out sprintf("%c", 255) }
      else out = out utf8(u)
    }
    else bad = 1
  }
  return ""
}
function read_digits(    start) {
  start = pos
  while (pos <= n && index("0123456789", ch(pos)) > 0) pos++
  if (pos == start) bad = 1
}
# A number past the range of a double makes the record unreadable; one too small for it
# reads as zero.
function read_number(    start, value) {
  start = pos
  if (ch(pos) == "-") pos++
  if (ch(pos) == "0") pos++
  else read_digits()
  if (ch(pos) == ".") { pos++; read_digits() }
  if (ch(pos) == "e" || ch(pos) == "E") {
    pos++
    if (ch(pos) == "+" || ch(pos) == "-") pos++
    read_digits()
  }
  value = substr(text, start, pos - start) + 0
  if (value > 1.7976931348623157e308 || value < -1.7976931348623157e308) bad = 1
}
function read_word(word) {
  if (substr(text, pos, length(word)) != word) bad = 1
  pos += length(word)
}
# Reads any value; gives its kind, and the text of a string in `string_value`.
function read_value(    c) {
  skip_space()
  c = ch(pos)
  if (c == "\"") { string_value = read_string(); return "string" }
  if (c == "{" || c == "[") {
    pos++
    if (++depth > 128) { bad = 1; return "" }
    skip_space()
    if (ch(pos) == (c == "{" ? "}" : "]")) { pos++; depth--; return "container" }
    while (!bad) {
      skip_space()
      if (c == "{") {
        read_string(); skip_space()
        if (ch(pos++) != ":") { bad = 1; break }
      }
      read_value(); skip_space()
      if (ch(pos) == ",") { pos++; continue }
      if (ch(pos) == (c == "{" ? "}" : "]")) { pos++; break }
      bad = 1
    }
    depth--
    return "container"
  }
  if (c == "t") { read_word("true"); return "literal" }
  if (c == "f") { read_word("false"); return "literal" }
  if (c == "n") { read_word("null"); return "literal" }
  if (c != "" && index("-0123456789", c) > 0) { read_number(); return "number" }
  bad = 1
  return ""
}
function read_record(    name, kind) {
  skip_space()
  if (ch(pos++) != "{") { bad = 1; return }
  depth = 1
  skip_space()
  if (ch(pos) == "}") { pos++; return }
  while (!bad) {
    skip_space()
    name = read_string(); skip_space()
    if (ch(pos++) != ":") { bad = 1; return }
    kind = read_value()
    if (name in members) {
      if (kind != "string" || seen[name]++) { bad = 1; return }
      if (name == "scaleway_api_key") { key = string_value; key_nul = string_nul }
    }
    skip_space()
    if (ch(pos) == ",") { pos++; continue }
    if (ch(pos) == "}") { pos++; return }
    bad = 1
  }
}
function is_space(s) { return s in space }
function trimmed(s) {
  while (s != "") {
    if (is_space(substr(s, 1, 1))) s = substr(s, 2)
    else if (is_space(substr(s, 1, 2))) s = substr(s, 3)
    else if (is_space(substr(s, 1, 3))) s = substr(s, 4)
    else break
  }
  while (s != "") {
    if (is_space(substr(s, length(s), 1))) s = substr(s, 1, length(s) - 1)
    else if (length(s) >= 2 && is_space(substr(s, length(s) - 1))) s = substr(s, 1, length(s) - 2)
    else if (length(s) >= 3 && is_space(substr(s, length(s) - 2))) s = substr(s, 1, length(s) - 3)
    else break
  }
  return s
}
BEGIN {
  for (i = 1; i < 32; i++) controls = controls sprintf("%c", i)
  for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i
  split("scaleway_api_key staan_key linkup_key bfl_key ovh_key searxng_token image_token", names, " ")
  for (i in names) members[names[i]] = 1
  split("9 10 11 12 13 32", codes, " ")
  for (i in codes) space[sprintf("%c", codes[i] + 0)] = 1
  split("133 160 5760 8192 8193 8194 8195 8196 8197 8198 8199 8200 8201 8202 8232 8233 8239 8287 12288", codes, " ")
  for (i in codes) space[utf8(codes[i] + 0)] = 1
}
{ text = text (NR > 1 ? "\n" : "") $0 }
END {
  status = text
  sub(/.* /, "", status)
  sub(/ [^ ]*$/, "", text)
  if (status != "0") { printf "unreadable"; exit }
  n = length(text)
  pos = 1
  read_record()
  skip_space()
  if (bad || pos <= n) { printf "none"; exit }
  key = trimmed(key)
  if (key_nul) printf "nul"
  else if (key == "") printf "none"
  else printf "key:%s", key
}
'


# Prints "uid inode" of each listening socket that a connection to 127.0.0.1 port 4000
# could reach: bound to 127.0.0.1 or to every address, over IPv4 or IPv6.
# shellcheck disable=SC2016 # an awk program, expanded by awk
port_listeners='
$4 == "0A" {
  split($2, bound, ":")
  if (bound[2] != "0FA0") next
  if (bound[1] == "0100007F" || bound[1] == "00000000" ||
      bound[1] == "00000000000000000000000000000000" ||
      bound[1] == "0000000000000000FFFF00000100007F") print $8, $10
}'
listeners() {
  set -- /proc/net/tcp
  if [ -r /proc/net/tcp6 ]; then
    set -- "$@" /proc/net/tcp6
  fi
  awk "$port_listeners" "$@" 2>/dev/null || true
}

# Whether process $1 has the socket with inode $2 open.
holds_socket() {
  # shellcheck disable=SC2010 # what is matched is where the links point, not their names
  ls -l "/proc/$1/fd" 2>/dev/null | grep -q -F "socket:[$2]"
}

# Whether process $1 runs and has not ended (an ended one may wait to be reaped).
is_running() {
  process_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  process_state=${process_stat##*) }
  case $process_state in
  Z* | X*) return 1 ;;
  esac
  return 0
}

# The process id that the launcher recorded for the LiteLLM it started; empty when none.
recorded_pid() {
  recorded=$(trim "$(read_regular_file "$pid_file" 32 2>/dev/null)")
  case $recorded in
  '' | *[!0-9]*) ;;
  *) printf '%s' "$recorded" ;;
  esac
}

# The process of this user that has the socket with inode $1 open; empty when none is seen.
socket_owner() {
  for process in /proc/[0-9]*; do
    if [ -O "$process" ] && holds_socket "${process#/proc/}" "$1"; then
      printf '%s' "${process#/proc/}"
      return
    fi
  done
}

# Whether process $1 is a LiteLLM on this launcher's configuration.
is_our_litellm() {
  tr '\000' '\n' 2>/dev/null <"/proc/$1/cmdline" |
    config_file=$config_file awk '
      previous == "--config" && $0 == ENVIRON["config_file"] { found = 1 }
      { previous = $0 }
      END { exit !found }'
}

# Who listens on the proxy's port: "none"; "ours" (only the LiteLLM this launcher started
# and recorded); "stray <pid>" (a LiteLLM of this user on this configuration that was not
# recorded, from an older launcher); "user <uid>" (a program of another user); "other
# <pid>" (another program of this user).
port_state() {
  my_uid=$(id -u)
  recorded=$(recorded_pid)
  listeners | {
    state=none
    while read -r uid inode; do
      if [ "$uid" != "$my_uid" ]; then
        echo "user $uid"
        exit
      fi
      if [ -n "$recorded" ] && holds_socket "$recorded" "$inode"; then
        state=ours
        continue
      fi
      owner=$(socket_owner "$inode")
      if [ -n "$owner" ] && is_our_litellm "$owner"; then
        echo "stray $owner"
        exit
      fi
      echo "other ${owner:-unknown}"
      exit
    done
    echo "$state"
  }
}

# Only the proxy this launcher started may get the keys or Claude Code's traffic.
refuse_listener() {
  case $1 in
  user*)
    fail "127.0.0.1 port 4000 is held by a program of another user (user id ${1#user }), not by the proxy dudavi-zuz starts; it gets neither your keys nor Claude Code's traffic. Have it stopped, then try again."
    ;;
  *)
    fail "127.0.0.1 port 4000 is held by another program of yours (process ${1#* }), not by the proxy dudavi-zuz starts; it gets neither your keys nor Claude Code's traffic. Stop it, then try again."
    ;;
  esac
}

# Whether the proxy answers its model list to our key within 2 seconds. The key goes to
# curl on its standard input, never on a command line that other users could read; -q
# keeps a ~/.curlrc from sending the request, and the key, anywhere else.
proxy_answers() {
  status=$(printf 'header = "Authorization: Bearer %s"\n' "$proxy_key" |
    curl -q --config - --silent --noproxy '*' --max-time 2 --output /dev/null \
      --write-out '%{http_code}' "$proxy_url/v1/models" 2>/dev/null) || return 1
  case $status in
  2??) return 0 ;;
  *) return 1 ;;
  esac
}

# Ends process $1 (and its process group, which LiteLLM leads) and waits until it is gone.
stop_proxy() {
  kill -TERM "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true
  waited=0
  while is_running "$1"; do
    waited=$((waited + 1))
    if [ "$waited" -eq 50 ]; then
      kill -KILL "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
    fi
    [ "$waited" -le 100 ] ||
      fail "The local GLM-5.2 proxy (process $1) does not stop; end it, then try again."
    sleep 0.1
  done
}

# Writes a small file of the configuration folder whole, for this user alone.
write_state_file() {
  [ ! -d "$1" ] || fail "$1 is a folder; remove it, then try again."
  remove_stale_new_files "$1"
  (
    umask 077
    printf '%s\n' "$2" >"$1.new.$$"
  )
  mv -f "$1.new.$$" "$1"
}

# Starts LiteLLM in a session of its own, so it keeps running after Claude Code ends and
# the terminal closes, and records it. Only LiteLLM's environment holds the two keys.
start_proxy() {
  command -v litellm >/dev/null 2>&1 || fail "LiteLLM was not found on your PATH - re-run the installer."
  for log in "$log_file" "$error_log_file"; do
    if { [ -e "$log" ] || [ -L "$log" ]; } && [ ! -f "$log" ]; then
      fail "$log is not a regular file; remove it, then try again."
    fi
  done
  detach="nohup"
  if command -v setsid >/dev/null 2>&1; then
    detach="setsid"
  fi
  started=$(
    SCW_SECRET_KEY=$scaleway_key
    DUDAVI_ZUZ_PROXY_KEY=$proxy_key
    export SCW_SECRET_KEY DUDAVI_ZUZ_PROXY_KEY
    "$detach" litellm --config "$config_file" --host 127.0.0.1 --port 4000 \
      </dev/null >"$log_file" 2>"$error_log_file" 9>&- &
    echo "$!"
  )
  write_state_file "$keys_digest_file" "$keys_digest"
  write_state_file "$pid_file" "$started"
}

# The log that tells why LiteLLM did not come up: its error output, unless only the other
# one has anything.
failure_log() {
  if [ ! -s "$error_log_file" ] && [ -s "$log_file" ]; then
    printf '%s' "$log_file"
  else
    printf '%s' "$error_log_file"
  fi
}

# Waits for the proxy of process $1 to answer: up to 30 tries half a second apart and a
# last one. Fails when it never does or its process ends; refuses another listener.
wait_for_proxy() {
  tries=0
  while [ "$tries" -le 30 ]; do
    state=$(port_state)
    case $state in
    ours) ! proxy_answers || return 0 ;;
    none) ;;
    *) refuse_listener "$state" ;;
    esac
    is_running "$1" || return 1
    [ "$tries" -lt 30 ] || return 1
    sleep 0.5
    tries=$((tries + 1))
  done
  return 1
}

# Leaves the proxy this launcher started running with the keys stored now, and answering.
settle_proxy() {
  state=$(port_state)
  case $state in
  user* | other*) refuse_listener "$state" ;;
  stray*)
    echo "Stopping a local GLM-5.2 proxy that an earlier dudavi-zuz started..."
    stop_proxy "${state#stray }"
    ;;
  ours)
    running=$(recorded_pid)
    if [ "$(read_regular_file "$keys_digest_file" 128 2>/dev/null)" != "$keys_digest" ]; then
      # Started with keys that are no longer the stored ones: a leaked key must not stay
      # in use.
      echo "Restarting the local GLM-5.2 proxy with the key stored in Pennork..."
    elif proxy_answers || wait_for_proxy "$running"; then
      # It may still be starting, for a start that gave up waiting on a slow machine.
      return 0
    else
      echo "Restarting the local GLM-5.2 proxy, which does not answer..."
    fi
    stop_proxy "$running"
    ;;
  esac
  echo "Starting local GLM-5.2 proxy..."
  start_proxy
  wait_for_proxy "$started" || fail "LiteLLM failed to start - see $(failure_log)"
}

[ -e "$config_file" ] || fail "Missing $config_file - re-run the installer."
[ -e "$key_file" ] || fail "Missing $key_file - re-run the installer."

command -v secret-tool >/dev/null 2>&1 ||
  fail "secret-tool was not found; dudavi-zuz needs it to read your Scaleway key from the keyring (on Debian: sudo apt install libsecret-tools)."
# A NUL in the record would be dropped by the shell; made 0xFF, it makes the record invalid,
# as it is to Quenbrix.
reading=$({
  lookup_status=0
  read_keyring_record || lookup_status=$?
  echo " $lookup_status"
} | tr '\000' '\377' | LC_ALL=C awk "$read_scaleway_key")
case $reading in
key:*) scaleway_key=${reading#key:} ;;
unreadable)
  case $(keyring_failure) in
  no-keyring)
    fail "Could not reach your keyring: no Secret Service answers in this session. Log in to your desktop (or start gnome-keyring), then try again."
    ;;
  locked)
    fail "Your keyring is locked, so the Pennork credential cannot be read. Unlock it (Passwords and Keys, or log in again), then try again."
    ;;
  *)
    fail "Could not read the Pennork credential. Open Pennork and save your Scaleway API key first (Settings -> Scaleway API key)."
    ;;
  esac
  ;;
nul)
  fail "The Scaleway API key stored in Pennork holds a NUL character, which cannot be handed on. Save the key again (Pennork -> Settings -> Scaleway API key), then try again."
  ;;
*)
  fail "No Scaleway API key is stored yet. Open Pennork -> Settings -> Scaleway API key, then try again."
  ;;
esac

proxy_key=$(stored_proxy_key)
is_proxy_key "$proxy_key" ||
  fail "The local proxy key in $key_file is not usable - re-run the installer to make a new one."
# Which keys the running proxy was given, told without keeping either in the clear.
keys_digest=$(printf '%s\n%s' "$proxy_key" "$scaleway_key" | sha256sum)
keys_digest=${keys_digest%%[[:space:]]*}

command -v curl >/dev/null 2>&1 || fail "curl is needed to reach the local proxy; install curl first."
# One start at a time settles the proxy, so two never start one each.
if { [ -e "$lock_file" ] || [ -L "$lock_file" ]; } && [ ! -f "$lock_file" ]; then
  fail "$lock_file is not a regular file; remove it, then try again."
fi
exec 9>>"$lock_file"
if command -v flock >/dev/null 2>&1; then
  flock -w 120 9 || fail "Another dudavi-zuz start is still waiting for the proxy; try again in a moment."
fi
settle_proxy
exec 9>&-

export ANTHROPIC_BASE_URL="$proxy_url"
export ANTHROPIC_AUTH_TOKEN="$proxy_key"
export ANTHROPIC_MODEL=glm-5.2
export ANTHROPIC_DEFAULT_HAIKU_MODEL=glm-5.2
export ANTHROPIC_DEFAULT_SONNET_MODEL=glm-5.2
export ANTHROPIC_DEFAULT_OPUS_MODEL=glm-5.2
export ANTHROPIC_SMALL_FAST_MODEL=glm-5.2
export CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY=1
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
export DISABLE_TELEMETRY=1
export DISABLE_ERROR_REPORTING=1
export DISABLE_FEEDBACK_COMMAND=1
exec claude --model glm-5.2 "$@"
