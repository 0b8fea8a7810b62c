#!/usr/bin/env bash
# Draws the settings dialog and the account dialog for the README, as a Japanese desktop shows
# them: on a private X server at 96 dpi, with Noto Sans CJK JP (fonts-noto-cjk) as the sans-serif
# font, and with an unlocked keyring on a private session bus, so that the settings dialog names
# the keyring as the place of the passwords. Nothing of the user's desktop is read or changed.
#   tools/render-dialogs.sh <build folder> [<folder>, docs/ if not given]
set -euo pipefail
build=$1
out=$(realpath "${2:-$(dirname "$0")/../docs}")
for tool in xvfb-run dbus-run-session gnome-keyring-daemon fc-list; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
# grep -q would leave fc-list writing into a closed pipe, which pipefail takes for a failure.
fc-list : family | grep 'Noto Sans CJK JP' >/dev/null || { echo "install fonts-noto-cjk" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
cat >"$work/fonts.conf" <<'EOF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
  <match target="pattern">
    <test name="family"><string>sans-serif</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Noto Sans CJK JP</string></edit>
  </match>
</fontconfig>
EOF

export LC_ALL=C.UTF-8 LANG=C.UTF-8 QT_QPA_PLATFORM=xcb FONTCONFIG_FILE=$work/fonts.conf
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
unset QT_QPA_PLATFORMTHEME QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS
xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" dbus-run-session -- bash -c '
    printf render | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$0" "$1"' "$(realpath "$build")/tools/render-dialogs" "$out"
