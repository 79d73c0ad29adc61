#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent: quick
# when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  ccache lld  # the compiler cache and the faster linker
  libboost1.81-all-dev libboost-url1.81-dev
  libssl-dev openssl libargon2-dev nlohmann-json3-dev libbrotli-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev  # libFuzzer harnesses (the fuzz preset)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  bubblewrap libxss-dev libxrandr-dev desktop-file-utils dbus-daemon
  libpulse-dev tesseract-ocr libtesseract-dev libleptonica-dev libegl-dev libgles-dev libx11-dev libxext-dev
  libepoxy-dev libgl-dev glslang-tools  # the stain renderer and the check of its shader text
  python3 python3-cryptography python3-cryptography-vectors unicode-data libsqlite3-dev
  chromium xvfb xauth libgl1-mesa-dri x11-utils imagemagick xdotool dbus-x11 curl
  python3-numpy  # independent decoder of the creature's stored number blocks in tests
  python3-flatbuffers  # independent reader of the hand landmarker's model metadata
  # the creature page's opening lettering (DejaVu Sans, copied at build)
  fonts-dejavu-core
  # remaking the opening's committed sounds (common/page/opening/make-sounds.sh)
  sox lame
  openbox wmctrl x11-xserver-utils xcompmgr  # window tests: a window manager, its checks, a compositor
  pulseaudio pulseaudio-utils sox espeak-ng python3-numpy python3-aubio aubio-tools gstreamer1.0-pulseaudio  # hearing: private sound server, fixtures and references
  sox libsox-fmt-base python3-numpy python3-aubio  # the voice: its bank's Vorbis audio and the checks of its renders
  xcompmgr  # the body: a compositor under the companion window's transparent clear
  # the recovery letter's glyph fonts; its QR read back, the screens read by OCR, the window driven over WebDriver
  fonts-noto-core zbar-tools tesseract-ocr-por webkit2gtk-driver
  libpng-dev xcompmgr picom xclip  # companion and eggs: frames, compositors, the clipboard's targets
  avahi-daemon avahi-utils iproute2  # the nest's discovery checked against avahi inside test namespaces
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 comes with the machine image (its own npm); Debian's npm package
# would conflict with it, so only Debian's nodejs is asked for where none is.
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm trees: C sources for the build, and the test-only references.
npm_tree() {
  local dir=$1
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}
for tree in third_party/npm tools/doubles creature/mind runtime/page creature/page; do
  if [ -f "$tree/package-lock.json" ]; then npm_tree "$tree"; fi
done
