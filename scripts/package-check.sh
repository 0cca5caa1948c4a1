#!/usr/bin/env bash
# Builds the Debian packages from build/, checks them with lintian (no error allowed) and
# systemd-analyze (the unit's exposure at most 4.0), then installs pxbroker and
# pxbroker-desktop on this machine, starts the broker as the package says, purges both
# while the broker runs and checks that nothing is left: no process, no user, no state.
# Run as root on a machine (or CI) where no pxbroker package is installed.
# Usage: scripts/package-check.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
out=$build/packages
port=17007   # the broker's plain port during the check, written into the conffile

fail() {
  echo "package-check: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root: the check installs and purges the packages"
if dpkg-query -W -f='${Status}' pxbroker 2>/dev/null | grep -q 'ok installed'; then
  fail "pxbroker is installed on this machine already; the check would purge it"
fi

cmake --build "$build" -j2 --target pxserver pxserver_headless pxdesk pxclient pxlog \
  px_sample_fs px_package_docs
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
broker_deb=$(ls "$out"/pxbroker_*.deb)
desktop_deb=$(ls "$out"/pxbroker-desktop_*.deb)
echo "package-check: built $(basename "$broker_deb") $(basename "$desktop_deb")"

# lintian: errors fail the check; warnings are printed (the README says why each stays).
lintian --fail-on error --tag-display-limit 0 "$broker_deb" "$desktop_deb" ||
  fail "lintian reports errors"

exposure=$(systemd-analyze security --offline=true "$build/packaging/pxbroker.service" 2>&1 |
  sed -n 's/.*Overall exposure level for pxbroker.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze gave no exposure level"
echo "package-check: systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure $exposure is above 4.0"

# Install: apt brings what the packages depend on.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-remove \
  "$broker_deb" "$desktop_deb" 2>&1 | tee "$out/install.log"
[ -x /usr/sbin/pxserver ] && [ -x /usr/bin/pxclient ] && [ -x /usr/bin/pxserver-desktop ] ||
  fail "programs missing after installing"
getent passwd pxbroker >/dev/null || fail "no user pxbroker after installing"
if ldd /usr/sbin/pxserver | grep -qi qt; then fail "/usr/sbin/pxserver links Qt"; fi
/usr/bin/pxserver-desktop --version >/dev/null || fail "pxserver-desktop does not run"

# The settings an administrator writes: the conffile.
printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=%s\n' "$port" "$((port + 1))" \
  >/etc/pxbroker/pxserver.ini

if [ -d /run/systemd/system ]; then
  systemctl restart pxbroker.service
else
  grep -q "systemd is not running here" "$out/install.log" ||
    fail "postinst did not say that systemd is not running"
  # As the postinst message says, in the background.
  runuser -u pxbroker -- env PX_LOG_DIR=/var/log/pxbroker /usr/sbin/pxserver /svc \
    --home /var/lib/pxbroker --config /etc/pxbroker/pxserver.ini >"$out/broker.out" 2>&1 &
fi
healthy=""
for _ in $(seq 60); do
  if curl -sf "http://127.0.0.1:$port/healthz" >/dev/null; then
    healthy=yes
    break
  fi
  sleep 1
done
[ -n "$healthy" ] || fail "the installed broker did not answer /healthz on port $port"
/usr/bin/pxclient --url "http://127.0.0.1:$port" list >/dev/null || fail "pxclient list failed"
[ -f /var/lib/pxbroker/Orvex.pxdb ] || fail "no registry in /var/lib/pxbroker"
ls /var/log/pxbroker/Log_PX_Service_*.txt >/dev/null || fail "no log in /var/log/pxbroker"
grep -q i_guid /var/lib/pxbroker/pxserver.ini || fail "no i_guid in the state folder"
grep -q i_guid /etc/pxbroker/pxserver.ini && fail "the broker wrote into its conffile"

# Purge while it runs: prerm stops it, postrm removes its folders and its user.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pxbroker pxbroker-desktop
if pgrep -f '^/usr/sbin/pxserver' >/dev/null; then fail "the broker still runs after purging"; fi
getent passwd pxbroker >/dev/null && fail "the user pxbroker is left after purging"
for d in /var/lib/pxbroker /var/log/pxbroker /etc/pxbroker /usr/sbin/pxserver; do
  [ -e "$d" ] && fail "$d is left after purging"
done
echo "package-check: 1 passed, 0 failed"
