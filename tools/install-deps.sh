#!/bin/sh
# Installs the Debian packages Tolvane needs to build and test. Runs apt-get as root (through sudo when needed).
# The peer servers of the end-to-end tests (INN, Dovecot, Postfix's tools) are installed without starting any of
# them: the tests run private instances on loopback ports.
set -eu
# With --build-only: only what building and running Tolvane needs (tools/start.sh); no test tools, no peers.
BUILD_PACKAGES="build-essential cmake pkg-config libpcre2-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev"
PACKAGES="$BUILD_PACKAGES libgtest-dev googletest python3 tmux slrn tin openssl systemd dpkg-dev man-db
  chromium chromium-driver python3-selenium"
# clang and its sanitizer and libFuzzer run-time: the fuzz targets of tests/fuzz (tools/run-fuzz.sh).
PACKAGES="$PACKAGES clang libclang-rt-14-dev"
PEER_PACKAGES="inn2 dovecot-core dovecot-pop3d postfix fetchmail mutt"
if [ "${1:-}" = "--build-only" ]; then
  PACKAGES=$BUILD_PACKAGES
  PEER_PACKAGES=""
fi

missing_of() {
  out=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out="$out $p"
  done
  echo "$out"
}

# shellcheck disable=SC2086
missing=$(missing_of $PACKAGES)
# shellcheck disable=SC2086
missing_peers=$(missing_of $PEER_PACKAGES)
[ -z "$missing$missing_peers" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
# shellcheck disable=SC2086
[ -n "$missing" ] && $SUDO apt-get install -y -q $missing

[ -z "$missing_peers" ] && exit 0
# Package scripts must not start daemons on the standard ports.
policy=/usr/sbin/policy-rc.d
policy_added=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  policy_added=1
fi
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
echo "postfix postfix/mailname string localhost" | $SUDO debconf-set-selections
# inn2's package script needs a domain (a host name without a dot has none) and runs newaliases, which needs a
# Postfix main.cf ("No configuration" writes none): a minimal loopback-only one, never started.
$SUDO mkdir -p /etc/news /etc/postfix
if [ ! -f /etc/postfix/main.cf ]; then
  printf '%s\n' "compatibility_level = 3.6" "myhostname = localhost.localdomain" "mydomain = localdomain" \
    "inet_interfaces = loopback-only" "inet_protocols = ipv4" "mydestination = localhost" \
    "alias_maps = hash:/etc/aliases" "alias_database = hash:/etc/aliases" | $SUDO tee /etc/postfix/main.cf >/dev/null
fi
fix_inn_domain() {
  if [ -f /etc/news/inn.conf ] && ! grep -q '^domain:' /etc/news/inn.conf; then
    echo "domain: localdomain" | $SUDO tee -a /etc/news/inn.conf >/dev/null
  fi
}
# shellcheck disable=SC2086
$SUDO apt-get install -y -q $missing_peers || { fix_inn_domain; $SUDO dpkg --configure -a || true;
  $SUDO apt-get install -y -q $missing_peers; }
fix_inn_domain
$SUDO dpkg --configure -a || true
[ "$policy_added" = 1 ] && $SUDO rm -f "$policy"
exit 0
