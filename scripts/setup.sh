#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it updates the package lists once and installs only what is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev
  libssl-dev libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsystemd-dev libavahi-client-dev libsecret-1-dev libglib2.0-dev
  libxcb1-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-shm0-dev libxcb-xtest0-dev
  libxcb-damage0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-screensaver0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-xserver-utils xclip openbox dbus dbus-x11 avahi-daemon avahi-utils
  gnome-keyring libsecret-tools iproute2 procps
  libxcb-res0-dev libxcb-keysyms1-dev libxcb-util-dev libx11-dev libx11-xcb-dev libxrandr-dev
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev ffmpeg x264 x265
  libcairo2-dev libgdk-pixbuf-2.0-dev librsvg2-common libpng-dev
  libatspi2.0-dev at-spi2-core gir1.2-atspi-2.0 python3-gi
  libopus-dev libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-bin wireplumber pipewire-pulse libpipewire-0.3-dev libspa-0.2-dev
  libplist-dev libcurl4-openssl-dev openssl
  qt6-base-dev qt6-svg-dev fonts-wqy-microhei
  xserver-xorg-core xserver-xorg-video-dummy xterm x11-apps x11-utils yad gtk-3-examples libgtk-3-bin
  xfwm4 icewm
  xdotool sox imagemagick
  libarchive-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
