#!/usr/bin/env bash
# Set-up, build and run in one place.
#   ./mirobu.sh run    install what is missing, build, start Mirobu
#   ./mirobu.sh test   install what is missing, build, run every test (also under ASan/UBSan)
#   ./mirobu.sh bench  install what is missing, build, run every benchmark and print the table
#   ./mirobu.sh package  install what is missing, build, make a Debian package under build/package
# Each verb can be run again safely: packages are installed only when missing and the build is
# incremental, out of the source tree under build/.
set -euo pipefail
cd "$(dirname "$0")"

RUN_PACKAGES=(cmake g++ ninja-build pkg-config qt6-base-dev qt6-svg-dev qt6-translations-l10n
              fonts-ipafont-gothic qtkeychain-qt6-dev libsecret-1-dev libgmime-3.0-dev zlib1g-dev
              ca-certificates)
TEST_PACKAGES=(xvfb xauth dovecot-pop3d dovecot-imapd openssl trayer xdotool x11-utils
               dbus-daemon desktop-file-utils appstream dpkg-dev lintian dbus-bin gnome-keyring
               libsecret-tools dunst)
BENCH_PACKAGES=(python3 mailutils-pop3d valgrind time)
PACKAGE_PACKAGES=(dpkg-dev)

install_missing() {
    local missing=()
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" --parallel "$(nproc)"
}

case "${1:-}" in
run)
    install_missing "${RUN_PACKAGES[@]}"
    configure_and_build build/run -DMIROBU_BUILD_TESTS=OFF -DMIROBU_BUILD_BENCH=OFF
    exec build/run/bin/mirobu
    ;;
test)
    install_missing "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    configure_and_build build/test -DMIROBU_WERROR=ON -DMIROBU_SANITIZERS=ON
    exec ctest --test-dir build/test --output-on-failure --parallel "$(nproc)"
    ;;
bench)
    install_missing "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    configure_and_build build/bench -DMIROBU_BUILD_TESTS=ON
    exec bench/run-all.sh build/bench
    ;;
package)
    install_missing "${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROBU_BUILD_TESTS=OFF \
        -DMIROBU_BUILD_BENCH=OFF
    cmake --build build/package --parallel "$(nproc)"
    (cd build/package && cpack)
    ls build/package/*.deb
    ;;
*)
    echo "usage: $0 run|test|bench|package" >&2
    exit 2
    ;;
esac
