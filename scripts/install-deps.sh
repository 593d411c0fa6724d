#!/usr/bin/env bash
# Installs every Debian and npm package Lunaro needs to build, run and test.
# Idempotent: quick when everything is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Root installs directly; anyone else through sudo.
as_root=()
[[ "$(id -u)" -eq 0 ]] || as_root=(sudo)

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest
  libsqlite3-dev nlohmann-json3-dev libfmt-dev
  libglib2.0-dev libsoup-3.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libsecret-1-dev libnotify-dev
  libgnutls28-dev gnutls-bin libetpan-dev libgmime-3.0-dev libcurl4-gnutls-dev
  libgumbo-dev libpugixml-dev libbrotli-dev brotli libidn2-dev
  dovecot-core dovecot-imapd python3-aiosmtpd python3-dbusmock python3-dbus isync notmuch
  gnome-keyring libsecret-tools dbus dbus-x11
  openssl ca-certificates locales iproute2 util-linux
  chromium xvfb xauth x11-utils xdotool imagemagick fonts-noto-color-emoji
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node/npm may come from outside Debian on this image; accept those.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Danish locale for the locale-independence tests.
if ! locale -a 2>/dev/null | grep -qi '^da_DK.utf8$'; then
  "${as_root[@]}" sed -i 's/^# *da_DK.UTF-8 UTF-8/da_DK.UTF-8 UTF-8/' /etc/locale.gen 2>/dev/null || true
  grep -q '^da_DK.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'da_DK.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
  "${as_root[@]}" locale-gen >/dev/null
fi

# Page tool chain (tsc, esbuild, vitest, playwright-core).
if [[ -f "$here/ui/package.json" ]]; then
  if [[ ! -d "$here/ui/node_modules" || "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
