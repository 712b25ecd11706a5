#!/usr/bin/env bash
# The Debian package as lintian judges it: no error and no warning. The build must be one that
# scripts/package configures (Debian's hardening flags), or lintian rightly complains.
#   package_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
if ! readelf -d "$build/vell-ducto" | grep -q BIND_NOW; then
  echo "SKIP: this build lacks Debian's hardening flags; scripts/package makes one"
  exit 77
fi
dir=$(mktemp -d /tmp/vell-package.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

if command -v mandoc >/dev/null; then
  mandoc -Tlint -W warning "$here/../docs/vell-ducto.1" || fail "the manual page has faults"
fi
(cd "$build" && cpack -G DEB -B "$dir" >"$dir/cpack.out" 2>&1) || { cat "$dir/cpack.out"; fail "cpack failed"; }
deb=$(ls "$dir"/vell-ducto_*.deb) || fail "no package was made"
dpkg-deb -c "$deb" | grep -q ' ./usr/share/man/man1/vell-ducto.1.gz$' || fail "no manual page in the package"
lintian --fail-on error,warning --display-info "$deb" >"$dir/lintian.out" 2>&1
status=$?
cat "$dir/lintian.out"
[ "$status" = 0 ] || fail "lintian found faults"
echo "lintian: $(basename "$deb") is clean"
