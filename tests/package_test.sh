#!/usr/bin/env bash
# The Debian package as Debian judges it and as it lands on a machine: its version is the
# project's everywhere; lintian, pedantic included, finds no error and no warning;
# hardening-check passes in full; unpacked into a scratch root it holds exactly the expected
# files, its option files are conffiles, its maintainer scripts reload systemd on install,
# restart on upgrade and stop on removal without enabling anything, its units verify, and every
# link and path its docs give resolves where they are installed.
#   package_test.sh DEB        (scripts/package makes it; scripts/test passes it on)
set -u
deb=${1:-}
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/tests/lab/units.sh"
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "SKIP: no package to check; scripts/package makes one, and scripts/test passes it on"
  exit 77
fi
for t in lintian hardening-check systemd-analyze objdump; do
  command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }
done
dir=$(mktemp -d /tmp/vell-package.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
root=$dir/root

# One version: the project's, the changelog's, the manual page's, the package's, the program's.
version=$(sed -n 's/^project(vell-ducto VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(cd "$src" && dpkg-parsechangelog -S Version)" = "$version" ] ||
  fail "debian/changelog is not at version $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package is not at version $version"
grep -q "^\.TH VELL-DUCTO 1 [^ ]* \"vell-ducto $version\"" "$src/docs/vell-ducto.1" ||
  fail "the manual page is not at version $version"
dpkg-deb -x "$deb" "$root" || fail "the package does not unpack"
"$root/usr/bin/vell-ducto" --version | grep -qF "$version" || fail "the program is not at version $version"

if command -v mandoc >/dev/null; then
  mandoc -Tlint -W warning "$src/docs/vell-ducto.1" || fail "the manual page has faults"
fi
lintian --pedantic --fail-on error,warning --display-info "$deb" >"$dir/lintian.out" 2>&1
status=$?
cat "$dir/lintian.out"
[ "$status" = 0 ] || fail "lintian found faults"
# Hardening in full. Two marks need a word: hardening-check finds stack-clash protection only by
# a probe loop that the compiler emits for very large frames, so the probes themselves are
# looked for; and Debian 12's start files (libc6-dev's Scrt1.o, crti.o) carry no IBT/SHSTK
# property, so the linker marks no program there as protected however its own code was built.
# Then the program's own code must begin its functions with endbr64 instead.
bin=$root/usr/bin/vell-ducto
if readelf -n "$(gcc -print-file-name=Scrt1.o)" | grep -q 'x86 feature: IBT, SHSTK'; then
  hardening-check "$bin" || fail "the program lacks some hardening"
else
  hardening-check --nocfprotection "$bin" || fail "the program lacks some hardening"
  objdump -d "$bin" | grep -q endbr64 || fail "the program was built without -fcf-protection"
fi
objdump -d "$bin" | grep -qE 'or[q]? +\$0x0,\(%rsp\)' || fail "the program was built without -fstack-clash-protection"

# The files, every one of them.
cat > "$dir/expected" <<LIST
./etc/default/vell-ducto-client
./etc/default/vell-ducto-server
./lib/systemd/system/vell-ducto-client@.service
./lib/systemd/system/vell-ducto-server.service
./usr/bin/vell-ducto
./usr/share/doc/vell-ducto/README.md
./usr/share/doc/vell-ducto/changelog.gz
./usr/share/doc/vell-ducto/copyright
./usr/share/doc/vell-ducto/docs/Caddyfile
./usr/share/doc/vell-ducto/docs/apache.conf
./usr/share/doc/vell-ducto/docs/client.md
./usr/share/doc/vell-ducto/docs/haproxy.cfg
./usr/share/doc/vell-ducto/docs/hub.md
./usr/share/doc/vell-ducto/docs/nginx.conf
./usr/share/doc/vell-ducto/docs/proxy.md
./usr/share/doc/vell-ducto/docs/troubleshooting.md
./usr/share/man/man1/vell-ducto.1.gz
LIST
(cd "$root" && find . ! -type d | LC_ALL=C sort) > "$dir/files"
diff -u "$dir/expected" "$dir/files" || fail "the package's files are not the expected ones"
dpkg-deb -e "$deb" "$dir/control"
printf '/etc/default/vell-ducto-client\n/etc/default/vell-ducto-server\n' |
  diff -u - <(LC_ALL=C sort "$dir/control/conffiles") || fail "the option files are not conffiles"

# The maintainer scripts, run against stand-ins for systemd's tools that log each call, as on
# a machine running systemd (the scripts look for /run/systemd/system; here it is a folder of
# the test's own).
mkdir -p "$dir/bin" "$dir/run-systemd"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$dir" > "$dir/bin/$tool"
done
# No unit was enabled before: deb-systemd-helper's was-enabled answers no.
printf 'case $1 in was-enabled|debian-installed) exit 1;; esac\n' >> "$dir/bin/deb-systemd-helper"
chmod +x "$dir/bin"/*
maint() {  # maint SCRIPT ARGS...: runs one maintainer script, prints the calls it made
  : > "$dir/calls"
  sed "s|/run/systemd/system|$dir/run-systemd|g" "$dir/control/$1" > "$dir/$1"
  PATH=$dir/bin:$PATH sh -e "$dir/$@" || fail "$1 $2 failed"
  cat "$dir/calls"
}
calls=$(maint postinst configure)
grep -qx "systemctl --system daemon-reload" <<<"$calls" || fail "install: no daemon-reload: $calls"
grep -q "enable" <<<"$calls" && fail "install: a unit was enabled: $calls"
calls=$(maint postinst configure 1.0.0)
grep -qx "deb-systemd-invoke restart vell-ducto-server.service" <<<"$calls" ||
  fail "upgrade: the hub is not restarted: $calls"
grep -qx "deb-systemd-invoke try-restart vell-ducto-client@\*.service" <<<"$calls" ||
  fail "upgrade: the running clients are not restarted: $calls"
calls=$(maint prerm remove)
grep -qx "deb-systemd-invoke stop vell-ducto-server.service" <<<"$calls" ||
  fail "removal: the hub is not stopped: $calls"
grep -qx "deb-systemd-invoke stop vell-ducto-client@\*.service" <<<"$calls" ||
  fail "removal: the clients are not stopped: $calls"
calls=$(maint postrm remove)
grep -qx "systemctl --system daemon-reload" <<<"$calls" || fail "removal: no daemon-reload: $calls"

# The units as installed, with the installed program and manual page.
mkdir -p "$dir/units"
unit_copy "$root/lib/systemd/system/vell-ducto-server.service" "$dir/units/vell-ducto-server.service" \
  "$root/usr/bin/vell-ducto"
unit_copy "$root/lib/systemd/system/vell-ducto-client@.service" "$dir/units/vell-ducto-client@.service" \
  "$root/usr/bin/vell-ducto"
ln -s vell-ducto-client@.service "$dir/units/vell-ducto-client@hub.example.net.service"
for unit in vell-ducto-server.service vell-ducto-client@hub.example.net.service; do
  unit_verify "$dir/units/$unit" "$root/usr/share/man" || fail "systemd-analyze verify refused the installed $unit"
done

# Where they are installed, the docs' links resolve, and so do the paths of the package's own
# files that the docs and the units name.
docs=$root/usr/share/doc/vell-ducto
while IFS= read -r md; do
  while IFS= read -r target; do
    target=${target%%#*}
    [ -z "$target" ] || [ -e "$(dirname "$md")/$target" ] ||
      fail "${md#"$root"} links to $target, which is not installed"
  done < <(grep -oE '\]\([^)]+\)' "$md" | sed 's/^](\(.*\))$/\1/' | grep -vE '^[a-z]+:')
done < <(find "$docs" -name '*.md')
ours="(/usr/share/doc/vell-ducto|/lib/systemd/system/vell-ducto|/etc/default/vell-ducto|/usr/bin/vell-ducto)[^] \`\"')*\$|<>]*"
named=$({
  find "$docs" -type f ! -name '*.gz' -exec cat {} +
  cat "$root"/lib/systemd/system/*
  zcat "$root/usr/share/man/man1/vell-ducto.1.gz" | sed 's/\\-/-/g'
} | grep -oE "$ours" |
  sed 's/[.,:;]$//' | grep -vE -- '-(INSTANCE|HUB|2|%i|hub\.example\.net|\\x5b.*)$' | LC_ALL=C sort -u)
for path in $named; do
  [ -e "$root$path" ] || fail "the docs name $path, which the package does not install"
done
[ -n "$named" ] || fail "found no path of the package in its docs"
echo "$(basename "$deb"): lintian clean, hardened, $(wc -l < "$dir/files") files, $(wc -w <<<"$named") paths named by the docs all installed"
