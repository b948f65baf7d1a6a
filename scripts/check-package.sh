#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh wrote into BUILD_DIR/package:
#   scripts/check-package.sh BUILD_DIR
#  - lintian reports no error, no warning and no missing hardening;
#  - the AppStream metadata and the menu entry in it validate, and its version is the
#    package's;
#  - it has no maintainer scripts;
#  - it installs into this machine with apt-get, the installed program starts under the
#    end-to-end harness (BUILD_DIR's e2e test program) and its bridge answers, and it
#    removes cleanly, leaving no file of its own and no package it brought in.
# Installing needs root (or sudo). The package is removed at the end whatever happens; a
# quenbrix already installed on the machine is left alone and the check stops.
# QUENBRIX_PACKAGE_INSTALL_CHECK=0 leaves out the install, start and removal.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build="$1"
packages=("$build"/package/*.deb)
if [[ ${#packages[@]} -ne 1 || ! -f "${packages[0]}" ]]; then
  echo "check-package.sh: no single package in $build/package (scripts/package.sh $build)" >&2
  exit 1
fi
deb="$(realpath "${packages[0]}")"
name="$(dpkg-deb -f "$deb" Package)"
version="$(dpkg-deb -f "$deb" Version)"
app_id=com.tervok.quenbrix
work="$(mktemp -d)"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
installed_here=0
brought=()

list_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort
}
apt_get() {
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# Whatever happens, the machine ends as it was: our package and whatever it brought in go.
cleanup() {
  status=$?
  if ((installed_here)); then
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
      echo "Removing $name again"
      apt_get purge -y "$name" >/dev/null || status=1
    fi
    if ((${#brought[@]})); then
      echo "Removing what it brought in: ${brought[*]}"
      apt_get purge -y "${brought[@]}" >/dev/null || status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

echo "== lintian: $deb"
lintian --fail-on error,warning --display-level ">=info" "$deb"
# Lintian counts missing hardening as information only; a program that reads documents
# and pages from anywhere is built with it.
hardening="$(lintian --tags hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie,hardening-no-relro "$deb" 2>/dev/null)"
if [[ -n "$hardening" ]]; then
  echo "check-package.sh: the programs lack hardening:" >&2
  echo "$hardening" >&2
  exit 1
fi

echo "== no maintainer scripts"
control_files="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')"
if [[ "$control_files" != "control md5sums " ]]; then
  echo "check-package.sh: the package's control part holds: $control_files" >&2
  exit 1
fi

echo "== AppStream metadata and menu entry"
dpkg-deb -x "$deb" "$work/root"
metainfo="$work/root/usr/share/metainfo/$app_id.metainfo.xml"
desktop="$work/root/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net --strict "$metainfo"
# The listing as installed, with the menu entry and icons it names.
appstreamcli validate-tree --no-net --strict "$work/root"
desktop-file-validate "$desktop"
release="$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | sed 's/.*version="//; s/"$//')"
changelog="$(zcat "$work/root/usr/share/doc/$name/changelog.gz" | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')"
if [[ "$release" != "$version" || "$changelog" != "$version" ]]; then
  echo "check-package.sh: package $version, newest AppStream release $release, changelog $changelog" >&2
  exit 1
fi

if [[ "${QUENBRIX_PACKAGE_INSTALL_CHECK:-1}" == "0" ]]; then
  echo "== install, start and removal left out (QUENBRIX_PACKAGE_INSTALL_CHECK=0)"
  exit 0
fi

# One check at a time on this machine; each installs and removes the same package.
exec 9>"${TMPDIR:-/tmp}/quenbrix-package-check.lock"
flock 9
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
  echo "check-package.sh: $name is already installed on this machine; remove it first, or set" \
    "QUENBRIX_PACKAGE_INSTALL_CHECK=0" >&2
  exit 1
fi

echo "== install"
# What the install brings in besides the package: what apt plans to install that was not
# installed before (packages others install meanwhile on this machine are not ours).
list_packages >"$work/before"
apt_get install -s --no-install-recommends "$deb" | awk '$1 == "Inst" { print $2 }' | sort >"$work/planned"
installed_here=1
apt_get install -y --no-install-recommends "$deb"
mapfile -t brought < <(comm -12 "$work/planned" <(comm -13 "$work/before" <(list_packages)) | grep -vx "$name" || true)
dpkg-query -L "$name" | sort >"$work/files"
program="$(grep -x '/usr/bin/quenbrix' "$work/files")"

echo "== the installed program under the end-to-end harness"
QUENBRIX_INSTALLED_PROGRAM="$program" scripts/with-display.sh \
  "$build/backend/tests/e2e/quenbrix_e2e_tests" --gtest_filter='InstalledPackageTest.*'

echo "== removal"
apt_get purge -y "$name"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
  echo "check-package.sh: $name is still installed" >&2
  exit 1
fi
left=()
while IFS= read -r path; do
  if [[ -e "$path" && ! -d "$path" ]]; then
    left+=("$path")
  fi
done <"$work/files"
if [[ -e "/usr/share/doc/$name" ]]; then
  left+=("/usr/share/doc/$name")
fi
if ((${#left[@]})); then
  echo "check-package.sh: removing the package left: ${left[*]}" >&2
  exit 1
fi
echo "Package checked: $deb"
