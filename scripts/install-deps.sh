#!/usr/bin/env bash
# Installs the Debian packages the program needs to build and run ("run"), or also those its
# tests need ("test"). Installs only what is missing; uses sudo when not root.
set -euo pipefail

mode="${1:-run}"

RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libssl-dev
  libvips-dev libzip-dev libspdlog-dev libicu-dev libgtk-3-dev libwebkit2gtk-4.1-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-jinja2
  chromium xvfb xauth imagemagick libxtst-dev g++-mingw-w64-x86-64 nodejs npm sqlite3 libvips-tools
)

packages=("${RUN_PACKAGES[@]}")
if [[ "$mode" == "test" ]]; then packages+=("${TEST_PACKAGES[@]}"); fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# A machine that already has Node.js from elsewhere needs no Debian nodejs/npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [[ ${#missing[@]} -eq 0 ]]; then exit 0; fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Instalando pacotes: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
