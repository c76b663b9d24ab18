#!/bin/sh
# Installs the Debian packages Tolvane needs to build and test. Runs apt-get as root (through sudo when needed).
set -eu
PACKAGES="build-essential cmake pkg-config libpcre2-dev nlohmann-json3-dev libgtest-dev googletest python3 tmux slrn"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
$SUDO apt-get install -y -q $missing
