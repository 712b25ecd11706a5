#!/usr/bin/env bash
# The systemd units as systemd reads them: both (and the proxy drop-in that docs/proxy.md
# shows) pass `systemd-analyze verify`, and `systemd-analyze security` rates each at 1.0 or less.
#   units_test.sh BINARY
set -u
bin=$(realpath "$1")
docs=$(cd "$(dirname "$0")/../docs" && pwd)
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d /tmp/vell-units.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The units name /usr/bin/vell-ducto and man:vell-ducto(1); here they are the build's.
mkdir -p "$dir/units" "$dir/man/man1"
cp "$docs/vell-ducto.1" "$dir/man/man1/"
sed "s|/usr/bin/vell-ducto|$bin|" "$docs/vell-ducto-server.service" > "$dir/units/vell-ducto-server.service"
sed "s|/usr/bin/vell-ducto|$bin|" "$docs/vell-ducto-client@.service" > "$dir/units/vell-ducto-client@.service"
ln -s vell-ducto-client@.service "$dir/units/vell-ducto-client@hub.example.net.service"
# The drop-in of docs/proxy.md, as written there.
mkdir -p "$dir/units/vell-ducto-client@.service.d"
sed -n '/^# drop-in: proxy.conf/,/^```/p' "$docs/proxy.md" | sed '1d;$d' \
  > "$dir/units/vell-ducto-client@.service.d/proxy.conf"
grep -q '^\[Service\]' "$dir/units/vell-ducto-client@.service.d/proxy.conf" ||
  fail "docs/proxy.md has no drop-in marked '# drop-in: proxy.conf'"

cd "$dir/units"
for unit in vell-ducto-server.service vell-ducto-client@hub.example.net.service; do
  MANPATH=$dir/man SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$dir/units/$unit" \
    >"$dir/verify.out" 2>&1
  status=$?
  # Only what concerns these units counts; the host's own units are not ours to judge.
  if [ "$status" != 0 ] || grep -q "vell-ducto" "$dir/verify.out"; then
    cat "$dir/verify.out"
    fail "systemd-analyze verify refused $unit"
  fi
  score=$(systemd-analyze security --offline=true "$dir/units/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "$unit: exposure $score"
  [ -n "$score" ] || fail "systemd-analyze security gave no score for $unit"
  awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "$unit is exposed at $score (more than 1.0)"
done
echo "units: ok"
