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
proxy_url="http://127.0.0.1:4000"

# Reads the keyring item's JSON object on standard input and prints its member
# "scaleway_api_key", trimmed of Unicode white space. Prints nothing when the text is not
# one JSON object, when one of the record's seven members is not a string or appears
# twice, or when anything follows the object: Quenbrix then reads the record as empty too.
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
function read_string(    out, c, e) {
  if (ch(pos) != "\"") { bad = 1; return "" }
  pos++
  out = ""
  while (!bad) {
    if (pos > n) { bad = 1; return "" }
    c = ch(pos++)
    if (c == "\"") return out
    if (index(controls, c) > 0) { bad = 1; return "" }
    if (c != "\\") { out = out c; continue }
    e = ch(pos++)
    if (e == "\"" || e == "\\" || e == "/") out = out e
    else if (e == "b") out = out "\b"
    else if (e == "f") out = out "\f"
    else if (e == "n") out = out "\n"
    else if (e == "r") out = out "\r"
    else if (e == "t") out = out "\t"
    else if (e == "u") out = out utf8(escape_code())
    else bad = 1
  }
  return ""
}
function read_digits(    start) {
  start = pos
  while (pos <= n && index("0123456789", ch(pos)) > 0) pos++
  if (pos == start) bad = 1
}
function read_number() {
  if (ch(pos) == "-") pos++
  if (ch(pos) == "0") pos++
  else read_digits()
  if (ch(pos) == ".") { pos++; read_digits() }
  if (ch(pos) == "e" || ch(pos) == "E") {
    pos++
    if (ch(pos) == "+" || ch(pos) == "-") pos++
    read_digits()
  }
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
    skip_space()
    if (ch(pos) == (c == "{" ? "}" : "]")) { pos++; return "container" }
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
  skip_space()
  if (ch(pos) == "}") { pos++; return }
  while (!bad) {
    skip_space()
    name = read_string(); skip_space()
    if (ch(pos++) != ":") { bad = 1; return }
    kind = read_value()
    if (name in members) {
      if (kind != "string" || seen[name]++) { bad = 1; return }
      if (name == "scaleway_api_key") key = string_value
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
  split("scaleway_api_key staan_key linkup_key bfl_key ovh_key searxng_token image_token", names, " ")
  for (i in names) members[names[i]] = 1
  split("9 10 11 12 13 32", codes, " ")
  for (i in codes) space[sprintf("%c", codes[i])] = 1
  split("133 160 5760 8192 8193 8194 8195 8196 8197 8198 8199 8200 8201 8202 8232 8233 8239 8287 12288", codes, " ")
  for (i in codes) space[utf8(codes[i] + 0)] = 1
}
{ text = text (NR > 1 ? "\n" : "") $0 }
END {
  n = length(text)
  pos = 1
  read_record()
  skip_space()
  if (!bad && pos > n) printf "%s", trimmed(key)
}
'

# Whether the proxy answers its model list to our key within 2 seconds. The key goes to
# curl on its standard input, never on a command line that other users could read.
proxy_answers() {
  status=$(printf 'header = "Authorization: Bearer %s"\n' "$proxy_key" |
    curl --config - --silent --noproxy '*' --max-time 2 --output /dev/null \
      --write-out '%{http_code}' "$proxy_url/v1/models" 2>/dev/null) || return 1
  case $status in
  2??) return 0 ;;
  *) return 1 ;;
  esac
}

# Starts LiteLLM in a session of its own, so it keeps running after Claude Code ends and
# the terminal closes. Only LiteLLM's environment holds the two keys.
start_proxy() {
  command -v litellm >/dev/null 2>&1 || fail "LiteLLM was not found on your PATH - re-run the installer."
  detach="nohup"
  if command -v setsid >/dev/null 2>&1; then
    detach="setsid"
  fi
  (
    SCW_SECRET_KEY=$scaleway_key
    DUDAVI_ZUZ_PROXY_KEY=$proxy_key
    export SCW_SECRET_KEY DUDAVI_ZUZ_PROXY_KEY
    "$detach" litellm --config "$config_file" --host 127.0.0.1 --port 4000 \
      </dev/null >"$log_file" 2>"$error_log_file" &
  )
}

[ -e "$config_file" ] || fail "Missing $config_file - re-run the installer."
[ -e "$key_file" ] || fail "Missing $key_file - re-run the installer."

record=$(read_keyring_record) ||
  fail "Could not read the Pennork credential. Open Pennork and save your Scaleway API key first (Settings -> Scaleway API key)."
scaleway_key=$(printf '%s' "$record" | LC_ALL=C awk "$read_scaleway_key")
[ -n "$scaleway_key" ] ||
  fail "No Scaleway API key is stored yet. Open Pennork -> Settings -> Scaleway API key, then try again."

proxy_key=$(stored_proxy_key)
is_proxy_key "$proxy_key" ||
  fail "The local proxy key in $key_file is not usable - re-run the installer to make a new one."

command -v curl >/dev/null 2>&1 || fail "curl is needed to reach the local proxy; install curl first."
if ! proxy_answers; then
  echo "Starting local GLM-5.2 proxy..."
  start_proxy
  ready=no
  tries=0
  while [ "$tries" -lt 30 ]; do
    if proxy_answers; then
      ready=yes
      break
    fi
    sleep 0.5
    tries=$((tries + 1))
  done
  [ "$ready" = yes ] || proxy_answers || fail "LiteLLM failed to start - see $log_file"
fi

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
