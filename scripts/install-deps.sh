#!/usr/bin/env bash
# Installs what building and testing Quenbrix needs on Debian 12: the apt packages that are
# missing, then the page's npm packages. Safe to run again; it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # The build, and the libraries CMake finds (the unit tests' compressors among them).
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libgtest-dev libbenchmark-dev libcpp-httplib-dev
  libcurl4-openssl-dev libsecret-1-dev libicu-dev zlib1g-dev libbrotli-dev
  libpoppler-cpp-dev libarchive-dev libgumbo-dev libzstd-dev liblzma-dev libbz2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  # What the tests run: the window under its own X server, D-Bus session and keyring, the web
  # driver, screenshots (import), the emoji the page draws, shellcheck, and the launcher
  # scripts under dash with curl and secret-tool.
  webkit2gtk-driver xvfb imagemagick dbus libglib2.0-bin gnome-keyring libsecret-tools
  fonts-noto-color-emoji shellcheck dash curl
  # The Debian package and its checks.
  dpkg-dev file lintian appstream desktop-file-utils
)

missing=()
# Node.js may come from elsewhere than Debian; only ask apt for it when there is none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ -f ui/package.json ]]; then
  if [[ ! -d ui/node_modules ]] || [[ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi
