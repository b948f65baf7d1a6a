# shellcheck shell=sh disable=SC2034 # the variables are for the scripts this text is put into
# Shared by the dudavi-zuz installer and launcher, so that both agree on where things are
# and what a proxy key is. Both source it from beside them; the build puts this text in
# place of those lines, so each script the program carries is one file that runs alone.

: "${HOME:?HOME is not set}"
case ${XDG_CONFIG_HOME:-} in
/*) config_dir="$XDG_CONFIG_HOME/dudavi-zuz" ;;
*) config_dir="$HOME/.config/dudavi-zuz" ;;
esac
config_file="$config_dir/litellm.yaml"
key_file="$config_dir/proxy-key"

keyring_service=com.tervok.quenbrix
keyring_user=secrets

# Leading and trailing white space removed.
trim() {
  trimmed=$1
  trimmed=${trimmed#"${trimmed%%[![:space:]]*}"}
  trimmed=${trimmed%"${trimmed##*[![:space:]]}"}
  printf '%s' "$trimmed"
}

# 64 hexadecimal digits and nothing else.
is_proxy_key() {
  case $1 in
  *[!0-9a-fA-F]*) return 1 ;;
  esac
  [ ${#1} -eq 64 ]
}

# At most $2 bytes of the file $1, opened only when it is a regular file (links followed):
# a pipe or a device there could make a read wait for ever or never end.
read_regular_file() {
  [ -f "$1" ] || return 1
  head -c "$2" -- "$1"
}

# The proxy key file's content, trimmed.
stored_proxy_key() {
  trim "$(read_regular_file "$key_file" 4096)"
}

# Removes what an earlier run that was killed midway left of its `$1.new.<pid>` files.
remove_stale_new_files() {
  for stale in "$1".new.*; do
    [ -e "$stale" ] || [ -L "$stale" ] || continue
    stale_pid=${stale##*.new.}
    case $stale_pid in
    '' | *[!0-9]*) continue ;;
    esac
    kill -0 "$stale_pid" 2>/dev/null || rm -f -- "$stale"
  done
}

# The value of the keyring item where Quenbrix keeps its keys: the compact JSON of the
# record. Fails when there is no such item or no keyring to ask.
read_keyring_record() {
  secret-tool lookup service "$keyring_service" user "$keyring_user" 2>/dev/null
}

# Why the keyring item cannot be read, once a lookup has failed: "no-tool" (secret-tool
# is missing), "no-keyring" (no Secret Service answers), "locked" (the item is there but
# its keyring is locked) or "missing" (there is no such item).
keyring_failure() {
  if ! command -v secret-tool >/dev/null 2>&1; then
    echo no-tool
    return
  fi
  # A search lists a locked item too, without its secret, and fails only when no keyring
  # service can be reached. Only the lines that name an item, and the status, are kept.
  listing=$({
    secret-tool search service "$keyring_service" user "$keyring_user" 2>/dev/null
    echo "status $?"
  } | grep -e '^\[/' -e '^status ') || listing=''
  case $listing in
  *'status 0') ;;
  *)
    echo no-keyring
    return
    ;;
  esac
  case $listing in
  '[/'*) echo locked ;;
  *) echo missing ;;
  esac
}
