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

# The proxy key file's content, trimmed.
stored_proxy_key() {
  trim "$(cat "$key_file")"
}

# The value of the keyring item where Quenbrix keeps its keys: the compact JSON of the
# record. Fails when there is no such item or no keyring to ask.
read_keyring_record() {
  secret-tool lookup service com.tervok.quenbrix user secrets 2>/dev/null
}
