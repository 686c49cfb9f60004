#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with dpkg, checks what it put in place,
# then removes and purges it and checks that nothing it made is left. Needs root, and refuses
# to run where the package is already installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=bm-mysql-metrics
unit=/lib/systemd/system/$name.service

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; echo "test_package: ok: $what"; }

[[ $(id -u) -eq 0 ]] || fail "needs root"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
  fail "$name is already installed here; remove it first"
fi
deb=$("$root/scripts/package.sh" | tail -n 1)
[[ -f "$deb" ]] || fail "scripts/package.sh printed no package path"

cleanup() { dpkg --purge "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

for f in /usr/bin/$name /usr/bin/bm-sink /usr/bin/bm-digest "$unit" /etc/brindlemoss/$name.conf \
         /usr/share/doc/$name/README.md /usr/share/man/man1/$name.1.gz /usr/share/man/man1/bm-sink.1.gz \
         /usr/share/man/man1/bm-digest.1.gz; do
  check "installed $f" test -f "$f"
done
check "the configuration is a conffile" grep -qx /etc/brindlemoss/$name.conf /var/lib/dpkg/info/$name.conffiles
check "the configuration is root's alone" test "$(stat -c '%U %a' /etc/brindlemoss/$name.conf)" = "root 600"
check "the system user exists" id -u "$name"
check "the user has no login shell" test "$(getent passwd "$name" | cut -d: -f7)" = /usr/sbin/nologin
check "the agent prints its version" grep -q "^$name version [0-9]" <(/usr/bin/$name --version)
check "the sink answers --help" /usr/bin/bm-sink --help
check "the fingerprint tool digests" grep -qF "select * from t where a=?" <(echo "SELECT * FROM t WHERE a = 1" | /usr/bin/bm-digest)
check "the man page lists the options" grep -qF 'credentials\-file' <(zcat /usr/share/man/man1/$name.1.gz)
man_check=()
command -v man >/dev/null || man_check=(--man=no)
check "systemd-analyze verify passes on the unit" systemd-analyze verify "${man_check[@]}" "$unit"
# A failed configuration call (exit 7) is a service outage: the unit starts the agent again, and
# no start limit ends the retries while the outage lasts.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
check "the unit restarts after exit 7" grep -qw 7 <<<"$(unit_value RestartForceExitStatus)"
check "the unit waits before each start" test "$(unit_value RestartSec)" != ""
check "no start limit ends the retries" test "$(unit_value StartLimitIntervalSec)" = 0
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p')
echo "test_package: systemd-analyze security: $exposure"
case "${exposure#* }" in PERFECT|SAFE|OK) ;; *) fail "exposure level \"$exposure\" is worse than OK" ;; esac

# What the running service leaves: its log, its lock and its companion socket's directory.
made=(/var/log/brindlemoss/$name\_1.log /run/lock/brindlemoss/$name\_1 /run/brindlemoss/$name\_1/ipc)
for f in "${made[@]}"; do mkdir -p "$(dirname "$f")" && touch "$f"; done

dpkg --remove "$name" >/dev/null
check "remove takes the programs" test ! -e /usr/bin/$name
check "remove keeps the conffile" test -f /etc/brindlemoss/$name.conf
dpkg --purge "$name" >/dev/null
check "purge removes the conffile" test ! -e /etc/brindlemoss/$name.conf
check "purge removes the user" bash -c "! getent passwd $name"
check "purge removes the group" bash -c "! getent group $name"
check "purge leaves no file of the package" bash -c "! dpkg-query -L $name"
for f in "${made[@]}"; do check "purge removes the service's $f" test ! -e "$f"; done
trap - EXIT
echo "test_package: passed"
