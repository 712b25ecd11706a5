#!/usr/bin/env bash
# The systemd units as systemd reads them, with what the docs add to them as the docs write it:
# both units pass `systemd-analyze verify`, also with the proxy drop-in of docs/proxy.md, as the
# second hub that docs/hub.md makes from the first, and with the ordering drop-ins of the web
# server and of WireGuard;
# the option file of an IPv6 hub's client is named the way the unit reads it; `systemd-analyze
# security` rates each unit at 1.0 or less. As root, the client run as another user reads a CA
# file installed the way docs/client.md installs it, and refuses one of mode 0600 with status 2.
#   units_test.sh BINARY
set -u
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
docs=$(cd "$here/../docs" && pwd)
source "$here/lab/units.sh"
source "$here/lab/docs.sh"
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d /tmp/vell-units.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The units name /usr/bin/vell-ducto and man:vell-ducto(1); here they are the build's.
u=$dir/units
mkdir -p "$u" "$dir/man/man1"
cp "$docs/vell-ducto.1" "$dir/man/man1/"
unit_copy "$docs/vell-ducto-server.service" "$u/vell-ducto-server.service" "$bin"
unit_copy "$docs/vell-ducto-client@.service" "$u/vell-ducto-client@.service" "$bin"
ln -s vell-ducto-client@.service "$u/vell-ducto-client@hub.example.net.service"

# The drop-in of docs/proxy.md, under the one name `systemctl edit` gives it.
mkdir -p "$u/vell-ducto-client@.service.d"
doc_block "$docs/proxy.md" "# drop-in: override.conf" > "$u/vell-ducto-client@.service.d/override.conf"
grep -q '^\[Service\]' "$u/vell-ducto-client@.service.d/override.conf" ||
  fail "docs/proxy.md has no drop-in marked '# drop-in: override.conf'"

# The IPv6 hub of docs/client.md: its option file is named after the instance as the unit
# reads it (%i, the escaped name; systemd-analyze cannot verify a name with a colon).
v6=$(systemd-escape '[2001:db8::7]:443')
grep -qx 'EnvironmentFile=-/etc/default/vell-ducto-client-%i' "$u/vell-ducto-client@.service" &&
  grep -qF "/etc/default/vell-ducto-client-$v6\`" "$docs/client.md" ||
  fail "docs/client.md does not name the option file of [2001:db8::7]:443 as /etc/default/vell-ducto-client-$v6"

# The second hub of docs/hub.md, made by its own commands with this folder for /lib and /etc.
block=$(doc_block "$docs/hub.md" "# a second hub, reading its options from a file of its own")
[ -n "$block" ] || fail "docs/hub.md has no block for a second hub"
mkdir -p "$dir/etc/systemd/system" "$dir/etc/default"
(cd "$dir" && grep -v '^systemctl ' <<<"$block" |
  sed -e "s|/lib/systemd/system/|$u/|" -e "s|> /etc/|> $dir/etc/|g" | bash -e) ||
  fail "the second hub's commands failed"
grep -qx 'EnvironmentFile=-/etc/default/vell-ducto-server-2' "$dir/etc/systemd/system/vell-ducto-server-2.service" &&
  ! grep -q 'vell-ducto-server$' "$dir/etc/systemd/system/vell-ducto-server-2.service" ||
  fail "the second hub does not read its own option file alone"
grep -q -- '--port 8087' "$dir/etc/default/vell-ducto-server-2" || fail "the second hub's option file lacks its port"
cp "$dir/etc/systemd/system/vell-ducto-server-2.service" "$u/"

# The web server ordered after the hub (docs/hub.md); a stand-in for the web server's unit.
printf '[Unit]\nDescription=web server\n[Service]\nExecStart=/bin/true\n' > "$u/nginx.service"
mkdir -p "$u/nginx.service.d"
doc_block "$docs/hub.md" "# drop-in of the web server: after the hub" > "$u/nginx.service.d/override.conf"
grep -qx 'After=vell-ducto-server.service' "$u/nginx.service.d/override.conf" ||
  fail "docs/hub.md has no drop-in that orders the web server after the hub"

# WireGuard ordered after the client (docs/client.md); a stand-in for wg-quick's unit.
printf '[Unit]\nDescription=WireGuard\n[Service]\nType=oneshot\nExecStart=/bin/true\n' > "$u/wg-quick@wg0.service"
mkdir -p "$u/wg-quick@wg0.service.d"
doc_block "$docs/client.md" "# drop-in of wg-quick@wg0: after the client" > "$u/wg-quick@wg0.service.d/override.conf"
grep -qx 'After=vell-ducto-client@hub.example.net.service' "$u/wg-quick@wg0.service.d/override.conf" ||
  fail "docs/client.md has no drop-in that orders WireGuard after the client"

for unit in vell-ducto-server.service vell-ducto-server-2.service vell-ducto-client@hub.example.net.service \
  nginx.service wg-quick@wg0.service; do
  unit_verify "$u/$unit" "$dir/man" || fail "systemd-analyze verify refused $unit"
done
for unit in vell-ducto-server.service vell-ducto-client@hub.example.net.service; do
  score=$(systemd-analyze security --offline=true "$u/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "$unit: exposure $score"
  [ -n "$score" ] || fail "systemd-analyze security gave no score for $unit"
  awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "$unit is exposed at $score (more than 1.0)"
done

# The client's CA file as the service's user meets it: another user than the file's owner.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=units test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || fail "no test CA"
  chmod 0755 "$dir"
  block=$(doc_block "$docs/client.md" "# the hub's CA for the client service, readable by its user")
  [ -n "$block" ] || fail "docs/client.md has no block that installs the CA file"
  (cd "$dir" && sed "s|/etc/vell-ducto|$dir/etc/vell-ducto|g" <<<"$block" | bash -e) ||
    fail "the CA file's commands failed"
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin" client --hub 127.0.0.1:9
    --listen 127.0.0.1:0 --ca "$dir/etc/vell-ducto/hub-ca.pem")
  "${as_nobody[@]}" > "$dir/client.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q "version" "$dir/client.out" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$pid" 2>/dev/null; wait "$pid"
  grep -q "version" "$dir/client.out" || fail "the client did not start with the CA file: $(cat "$dir/client.out")"
  chmod 0600 "$dir/etc/vell-ducto/hub-ca.pem"
  out=$("${as_nobody[@]}" 2>&1)
  status=$?
  [ "$status" = 2 ] && grep -qF -- "vell-ducto: --ca: open $dir/etc/vell-ducto/hub-ca.pem: Permission denied" <<<"$out" ||
    fail "a CA file of mode 0600 gave status $status: $out"
else
  echo "skipped: the CA file as another user (needs root and setpriv)"
fi
echo "units: ok"
