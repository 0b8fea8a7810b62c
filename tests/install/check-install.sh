#!/usr/bin/env bash
# Installs the build into a temporary prefix, validates the desktop entry and the AppStream
# metainfo, checks the man page and the icons, then builds the Debian package, checks what it
# declares and how its program was built, and runs lintian on it.
#   check-install.sh <build folder>
# Exit 77 (reported as skipped) when a tool it needs is missing.
set -euo pipefail
build=$1
for tool in desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps cpack groff lintian readelf; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root=$work/root/usr
expected=(
    bin/mirobu
    libexec/mirobu/mirobu-desktop
    libexec/mirobu/mirobu-cli
    share/applications/jp.mirobu.Mirobu.desktop
    share/metainfo/jp.mirobu.Mirobu.metainfo.xml
    share/man/man1/mirobu.1.gz
    share/icons/hicolor/scalable/apps/mirobu.svg
    share/doc/mirobu/copyright
    share/doc/mirobu/changelog.Debian.gz
    share/lintian/overrides/mirobu
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/mirobu.png")
done
status=0
for file in "${expected[@]}"; do
    if [ ! -s "$root/$file" ]; then
        echo "FAIL: not installed: $file"
        status=1
    fi
done
[ $status -eq 0 ] || exit 1

# The installed command finds its programs: the one-shot one for --version, and the desktop one,
# which says that it has no display rather than failing to start.
version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/mirobu" --version) || {
    echo "FAIL: the installed mirobu --version failed"; status=1; }
grep -q '^Mirobu ' <<<"$version" || { echo "FAIL: mirobu --version said: $version"; status=1; }
no_display=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/bin/mirobu" >/dev/null 2>&1 || no_display=$?
[ $no_display -eq 2 ] || { echo "FAIL: the installed mirobu without a display exited $no_display"; status=1; }
[ $status -eq 0 ] || exit 1

# Each PNG is a square of its folder's size.
for size in 16 22 24 32 48 64 128 256; do
    png="$root/share/icons/hicolor/${size}x${size}/apps/mirobu.png"
    width=$(( $(od -An -tu1 -j18 -N2 "$png" | awk '{print $1*256+$2}') ))
    height=$(( $(od -An -tu1 -j22 -N2 "$png" | awk '{print $1*256+$2}') ))
    if [ "$width" != "$size" ] || [ "$height" != "$size" ]; then
        echo "FAIL: $png is ${width}x${height}"
        status=1
    fi
done

desktop-file-validate "$root/share/applications/jp.mirobu.Mirobu.desktop" || status=1
grep -qx 'Categories=Network;Email;' "$root/share/applications/jp.mirobu.Mirobu.desktop" || {
    echo "FAIL: categories"; status=1; }
appstreamcli validate --no-net "$root/share/metainfo/jp.mirobu.Mirobu.metainfo.xml" || status=1

# The man page renders without a warning.
warnings=$(gzip -dc "$root/share/man/man1/mirobu.1.gz" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1)
if [ -n "$warnings" ]; then
    echo "FAIL: man page: $warnings"
    status=1
fi
[ $status -eq 0 ] || exit 1

# The package: built by CPack from the same install rules, with its dependencies found. Under a
# group-writable umask, as many desktops set it: the package's modes must not depend on it.
(umask 0002 && cd "$work" &&
    cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/*.deb)
listing=$(dpkg-deb -c "$deb")
for file in "${expected[@]}"; do
    if ! grep -q "\./usr/$file\$" <<<"$listing"; then
        echo "FAIL: not in the package: /usr/$file"
        status=1
    fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libqt6network6 libqt6dbus6 libqt6svg6; do
    grep -q "$library" <<<"$depends" || { echo "FAIL: Depends lacks $library: $depends"; status=1; }
done
# The keyring library opens libsecret by name at run time, out of dpkg-shlibdeps' sight.
grep -qE '(^|, )libsecret-1-0( |,|$)' <<<"$depends" || {
    echo "FAIL: Depends lacks libsecret-1-0: $depends"; status=1; }
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q 'gnome-keyring' <<<"$recommends" || {
    echo "FAIL: Recommends lacks gnome-keyring: $recommends"; status=1; }
echo "package $(basename "$deb"): Depends: $depends; Recommends: $recommends"

# The changelog's latest entry is the version the package carries.
dpkg-deb -x "$deb" "$work/unpacked"
version=$(dpkg-deb -f "$deb" Version)
entry=$(gzip -dc "$work/unpacked/usr/share/doc/mirobu/changelog.Debian.gz" | head -n 1)
if [ "$entry" = "${entry#"mirobu ($version) "}" ]; then
    echo "FAIL: the changelog starts with \"$entry\", the package is $version"
    status=1
fi

# lintian checks fortified calls, RELRO, BIND_NOW and PIE but no longer stack canaries: a program
# built with them imports their failure handler.
# The one-shot commands' program loads neither the GUI nor the widgets, and the command nothing.
needed=$(readelf -d -W "$work/unpacked/usr/libexec/mirobu/mirobu-cli")
if grep -qE 'libQt6(Gui|Widgets|Svg)' <<<"$needed"; then
    echo "FAIL: mirobu-cli loads the GUI: $(grep -oE 'libQt6[A-Za-z]+' <<<"$needed" | tr '\n' ' ')"
    status=1
fi
if grep -q 'libQt6' <<<"$(readelf -d -W "$work/unpacked/usr/bin/mirobu")"; then
    echo "FAIL: /usr/bin/mirobu loads Qt"
    status=1
fi
for program in bin/mirobu libexec/mirobu/mirobu-desktop libexec/mirobu/mirobu-cli; do
    symbols=$(readelf --dyn-syms -W "$work/unpacked/usr/$program")
    if ! grep -q '__stack_chk_fail' <<<"$symbols"; then
        echo "FAIL: /usr/$program was built without stack protection"
        status=1
    fi
done

# Errors and warnings fail, and so does any missing hardening, which lintian gives only as
# information. Each tag the package overrides says why in data/mirobu.lintian-overrides.
lintian_status=0
report=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
[ -z "$report" ] || echo "$report"
if [ $lintian_status -ne 0 ] || grep -q '^I: mirobu: hardening-' <<<"$report"; then
    echo "FAIL: lintian"
    status=1
fi
exit $status
