#!/usr/bin/env bash
# What `make install` puts on a box, checked in a scratch root: the file set, the units as
# systemd reads them (verify, and a sandbox exposure of at most 1.2), and the manual page as man
# renders it, without warnings.
# Usage: install_test.sh BUILD_DIR CHECK   (CHECK: files, verify, units, security or manual)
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
units)
  # What the units' limits must allow, read as systemd reads them (a setting given twice counts
  # once, the last; time spans in any unit systemd takes).
  key() { sed -n "s/^$2=//p" "$units/$1" | tail -n1; }
  usec() { [ -z "$1" ] || systemd-analyze timespan "$1" 2>/dev/null | awk 'NR == 2 { print $2 }' || true; }
  # a*b >= c*d, for the ratios below (burst per interval) without division.
  at_least() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { exit !(a * b >= c * d) }'; }
  svc=speech-proxy.service sock=speech-proxy.socket

  # A crash is restarted; a setting error (exit status 1) is not, since it would only fail again.
  [ "$(key $svc Restart)" = on-failure ] || fail "Restart= is not on-failure"
  grep -qw 1 <<<"$(key $svc RestartPreventExitStatus)" || fail "exit status 1 (a setting error) is restarted"
  # Connections waiting in the backlog while the service restarts after a crash are served by the
  # next process: FlushPending= would throw them away.
  case "$(key $sock FlushPending)" in yes | true | on | 1) fail "FlushPending= drops the connections waiting in the backlog" ;; esac

  # Every log line reaches the journal: at full load the one event loop writes up to about 70,000
  # lines a second (refusals, two lines each); the unit's limit must take more. Unset (or 0),
  # journald's default for a service applies (10,000 lines in 30 s).
  interval=$(usec "$(key $svc LogRateLimitIntervalSec)") burst=$(key $svc LogRateLimitBurst)
  [ "${interval:-0}" -gt 0 ] && [ "${burst:-0}" -gt 0 ] || fail "no journal rate limit of the unit's own"
  at_least "$burst" 1000000 100000 "$interval" || fail "the journal keeps only $burst lines in $interval us"

  # While a setting is wrong, each client that arrives starts the service once: several clients
  # (2 a second, 20 in a row) stay within the start limit, which is on, so that a crash loop ends.
  interval=$(usec "$(key $svc StartLimitIntervalSec)") burst=$(key $svc StartLimitBurst)
  [ -n "$interval" ] && [ -n "$burst" ] || fail "the start limit is the default (5 in 10 s)"
  [ "$interval" -gt 0 ] && [ "$burst" -gt 0 ] || fail "no start limit: a crash loop never ends"
  [ "$burst" -ge 20 ] && at_least "$burst" 1000000 2 "$interval" ||
    fail "the start limit ($burst in $interval us) fails the socket after a few clients"
  # Each of those starts is a trigger of the socket: its trigger limit must not be hit first.
  tinterval=$(usec "$(key $sock TriggerLimitIntervalSec)") tburst=$(key $sock TriggerLimitBurst)
  [ -n "$tinterval" ] && [ -n "$tburst" ] || fail "the socket's trigger limit is its default (20 in 2 s)"
  if [ "$tinterval" -gt 0 ] && [ "$tburst" -gt 0 ]; then
    [ "$tburst" -ge "$burst" ] && at_least "$tburst" "$interval" "$burst" "$tinterval" ||
      fail "the socket's trigger limit ($tburst in $tinterval us) is hit before the start limit"
  fi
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
