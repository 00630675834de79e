#!/usr/bin/env bash
# The Debian package as a user installs it: built with CPack from this build
# tree, then its control data, exactly the files it installs, lintian's verdict
# (when lintian is there) and the installed program run from an unpacked root.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/tolvaren_${version}_amd64.deb"
[ -f "$deb" ] || fail "no tolvaren_${version}_amd64.deb in $(ls "$work/out")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tolvaren ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for needed in rclone libc6 libsqlite3-0 libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1; do
  grep -qE "(^|, )${needed}( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

dpkg-deb -x "$deb" "$work/root"
expected="./usr/bin/tolvaren
./usr/share/applications/com.tolvaren.client.desktop
./usr/share/doc/tolvaren/changelog.gz
./usr/share/doc/tolvaren/copyright
./usr/share/icons/hicolor/32x32/apps/com.tolvaren.client.png
./usr/share/icons/hicolor/scalable/apps/com.tolvaren.client.svg
./usr/share/metainfo/com.tolvaren.client.metainfo.xml"
actual=$(cd "$work/root" && find . -type f | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
grep -qx 'Exec=tolvaren' "$work/root/usr/share/applications/com.tolvaren.client.desktop" || fail "desktop entry Exec"
grep -q "<release version=\"$version\" date=" "$work/root/usr/share/metainfo/com.tolvaren.client.metainfo.xml" ||
  fail "metainfo release version"

if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
fi

# The installed program runs from where the package put it, in a home of its own.
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  "$work/root/usr/bin/tolvaren" --help >"$work/help.txt" 2>&1 || { cat "$work/help.txt"; fail "tolvaren --help"; }
grep -q 'list-accounts' "$work/help.txt" || { cat "$work/help.txt"; fail "the help lists no commands"; }
echo "package tolvaren_${version}_amd64.deb: ok"
