#!/usr/bin/env bash
# What `make install` puts on a box, checked in a scratch root: the file set, the units as
# systemd reads them (verify, and a sandbox exposure of at most 1.2), and the manual page as man
# renders it, without warnings.
# Usage: install_test.sh BUILD_DIR CHECK   (CHECK: files, verify, security or manual)
set -euo pipefail
build=$1
check=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
units="$root$prefix/lib/systemd/system"
[ "$prefix" = /usr ] && units="$root$(pkg-config systemd --variable=systemdsystemunitdir)"
etc="$root$prefix/etc"
[ "$prefix" = /usr ] && etc="$root/etc"

fail() { echo "FAIL: $*" >&2; exit 1; }

case "$check" in
files)
  for f in "$root$prefix/sbin/speech-proxy" "$units/speech-proxy.service" "$units/speech-proxy.socket" \
           "$etc/default/speech-proxy" "$root$prefix/share/man/man8/speech-proxy.8" \
           "$root$prefix/share/doc/speech-proxy/copyright" \
           "$root$prefix/bin/speech-proxy-report" "$root$prefix/share/man/man1/speech-proxy-report.1"; do
    [ -f "$f" ] || fail "not installed: ${f#$root}"
  done
  [ -x "$root$prefix/sbin/speech-proxy" ] || fail "the binary is not executable"
  [ -x "$root$prefix/bin/speech-proxy-report" ] || fail "the timing report is not executable"
  grep -qx "ExecStart=$prefix/sbin/speech-proxy" "$units/speech-proxy.service" || fail "ExecStart names another binary"
  grep -qx "EnvironmentFile=${etc#$root}/default/speech-proxy" "$units/speech-proxy.service" ||
    fail "EnvironmentFile names another file"
  grep -qx 'ONDREL_BOX_DOMAIN=' "$etc/default/speech-proxy" || fail "the settings file does not set ONDREL_BOX_DOMAIN"
  [ "$(stat -c %a "$etc/default/speech-proxy")" = 600 ] || fail "the settings file (it may hold a proxy password) is readable by others"
  ;;
verify)
  # verify checks that the binary exists, that the manual page named in Documentation= opens and
  # that the socket named in Requires= is found. Outside a booted system it cannot take a scratch
  # root, so the units are checked in a copy whose paths point into the scratch root; any
  # warning fails.
  mkdir "$root/check"
  for u in speech-proxy.socket speech-proxy.service; do
    sed "s#^ExecStart=#ExecStart=$root#; s#^EnvironmentFile=#EnvironmentFile=$root#" "$units/$u" >"$root/check/$u"
  done
  out=$(cd "$root/check" && MANPATH="$root$prefix/share/man" \
        systemd-analyze verify --man=yes ./speech-proxy.socket ./speech-proxy.service 2>&1) || fail "$out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;
security)
  out=$(systemd-analyze security --offline=true "$units/speech-proxy.service" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for speech-proxy.service: \([0-9.]*\).*/\1/p' <<<"$out")
  [ -n "$score" ] || fail "no exposure level in: $out"
  echo "exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 1.2) }' || fail "exposure $score is above 1.2:
$(grep -E ' (0\.[1-9]|[1-9][0-9]*\.[0-9])$' <<<"$out")"
  ;;
manual)
  page="$root$prefix/share/man/man8/speech-proxy.8"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$root/warnings") || fail "man -l failed"
  [ ! -s "$root/warnings" ] || fail "man warnings: $(cat "$root/warnings")"
  for section in NAME SYNOPSIS ENVIRONMENT SIGNALS LOG "EXIT STATUS" FILES "THE UNIT"; do
    grep -q "^$section" <<<"$text" || fail "no $section section"
  done
  report="$root$prefix/share/man/man1/speech-proxy-report.1"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$report" 2>"$root/warnings") || fail "man -l failed on the report's page"
  [ ! -s "$root/warnings" ] || fail "man warnings on the report's page: $(cat "$root/warnings")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
    grep -q "^$section" <<<"$text" || fail "no $section section in the report's page"
  done
  ;;
*) fail "unknown check $check" ;;
esac
echo "ok: $check"
