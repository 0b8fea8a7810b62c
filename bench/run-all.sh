#!/usr/bin/env bash
# Runs every benchmark against a build and prints one table on standard output.
#
#   bench/run-all.sh BUILD_DIR [--quick] [--write-readme]
#
# BUILD_DIR is a configured and built tree with the benchmarks in it (./mirobu.sh bench makes
# build/bench). --quick runs small cases only, to see that everything works; its figures mean
# little. --write-readme also puts the table into bench/README.md; without it nothing in the
# source tree is written.
#
# Every program runs as its users run it, under X with a tray host that docks its icon: on a
# private Xvfb display with trayer (offscreen, with a note in the table, when either is missing).
# A temporary configuration folder and no session bus keep the user's settings and desktop
# untouched; every server is private and listens on 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=
quick=0
write_readme=0
for arg in "$@"; do
    case "$arg" in
    --quick) quick=1 ;;
    --write-readme) write_readme=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
    esac
done
if [ -z "$build" ]; then
    echo "usage: $0 BUILD_DIR [--quick] [--write-readme]" >&2
    exit 2
fi
bin=$(cd "$build" && pwd)/bench
for program in bench_pass bench_slowserver bench_waiting bench_memory bench_decode bench_tls \
    bench_paint bench_cache bench_accounts bench_start bench_imap; do
    if [ ! -x "$bin/$program" ]; then
        echo "$bin/$program is missing: build $build first (./mirobu.sh bench does)" >&2
        exit 1
    fi
done

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mirobu-bench-XXXXXX")
display_pids=()
cleanup() {
    for pid in "${display_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export XDG_CONFIG_HOME=$scratch/config XDG_RUNTIME_DIR=$scratch/runtime XDG_STATE_HOME=$scratch/state
export LC_ALL=C.UTF-8 LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
# No session bus: Qt docks its tray icon by XEmbed, which the tray host speaks, and nothing talks
# to the user's desktop.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/no-session-bus NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE QT_QPA_PLATFORMTHEME SESSION_MANAGER

results=$scratch/results
: >"$results"

# A private X display with a tray host on it; false when either does not come up.
start_display() {
    command -v Xvfb >/dev/null && command -v trayer >/dev/null && command -v xdotool >/dev/null ||
        return 1
    Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp -noreset \
        3>"$scratch/display" 2>"$scratch/xvfb.log" &
    display_pids+=($!)
    local i
    for i in $(seq 100); do
        [ -s "$scratch/display" ] && break
        sleep 0.1
    done
    [ -s "$scratch/display" ] || return 1
    export DISPLAY=:$(head -1 "$scratch/display")
    trayer --edge top --align left --widthtype pixel --width 200 --height 32 --SetDockType true \
        --transparent false >"$scratch/trayer.log" 2>&1 &
    display_pids+=($!)
    for i in $(seq 100); do
        xdotool search --onlyvisible --classname '^panel$' >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
if start_display; then
    export QT_QPA_PLATFORM=xcb
    echo -e "NOTE\tRun under X as users run it: a private Xvfb display with trayer as the tray host, which docks the program's icon." >>"$results"
else
    export QT_QPA_PLATFORM=offscreen
    echo -e "NOTE\tXvfb, trayer or xdotool missing or not starting: run offscreen, without a tray host; the waiting figures are not those of a desktop." >>"$results"
fi
run() {
    echo "$1 ..." >&2
    "$bin/$1" "${@:2}" >>"$results"
}
row() {
    local IFS=$'\t'
    echo "ROW$IFS$*" >>"$results"
}
# Instructions that our pass executes per message, counted by callgrind in one untimed pass:
# unlike times they do not drift with the machine's load, so they show best whether the work per
# message grows with the size of the mailbox.
count_instructions() {
    local small=$1 large=$2 counts=()
    if ! command -v valgrind >/dev/null; then
        echo -e "NOTE\tvalgrind is not installed: no instruction counts." >>"$results"
        return
    fi
    for size in "$small" "$large"; do
        echo "bench_pass under callgrind, $size messages ..." >&2
        valgrind --tool=callgrind --toggle-collect='OurProgram::Pass*' \
            --callgrind-out-file="$scratch/callgrind.out" \
            "$bin/bench_pass" --count-pass --sizes "$size" >/dev/null 2>"$scratch/valgrind.log" ||
            { cat "$scratch/valgrind.log" >&2; exit 1; }
        counts+=("$(awk '/^summary:/ { print $2 }' "$scratch/callgrind.out")")
    done
    local per_small per_large
    per_small=$(awk -v n="${counts[0]}" -v m="$small" 'BEGIN { printf "%.0f", n / m }')
    per_large=$(awk -v n="${counts[1]}" -v m="$large" 'BEGIN { printf "%.0f", n / m }')
    row "1 first pass, Dovecot, N=$small" "instructions per message (callgrind)" "$per_small"
    row "1 first pass, Dovecot, N=$large" "instructions per message (callgrind)" "$per_large"
    row "1 first pass, Dovecot, N=$large against N=$small" "instructions per message, large / small" \
        "$(awk -v a="$per_large" -v b="$per_small" 'BEGIN { printf "%.2f", a / b }')" "" "" \
        "≈ 1.0 (flat)"
    # What each message beyond the smaller mailbox costs: the fixed cost of a pass drops out.
    row "1 first pass, Dovecot, N=$large against N=$small" "instructions per added message" \
        "$(awk -v a="${counts[1]}" -v b="${counts[0]}" -v n="$((large - small))" \
            'BEGIN { printf "%.0f", (a - b) / n }')"
}

reference=(--python "$python" --reference-script "$here/pop3_reference.py")
imap_reference=(--python "$python" --reference-script "$here/imap_reference.py")
if [ "$quick" -eq 1 ]; then
    run bench_pass "${reference[@]}" --sizes 100,1000 --rounds 1
    count_instructions 100 1000
    run bench_slowserver "${reference[@]}" --messages 20 --rounds 1
    run bench_waiting --wait-seconds 2 --idle-seconds 3
    run bench_memory "${reference[@]}" --rows 100,1000 --hostile-rows 2000 --list-sizes 1000 \
        --list-rounds 1
    run bench_decode --rounds 1
    run bench_tls "${reference[@]}" --messages 100 --rounds 1
    run bench_paint --rounds 2
    run bench_cache "${reference[@]}" --first 100 --first-delays 10:1 --second 1000 \
        --second-delays 0:1 --restart 1000 --restart-delays 0:1 --plain 50 --plain-delays 0:1 --cache-rows 1000,10000 \
        --large 1000 --large-delays 40:1
    run bench_accounts --rounds 2 --later-rounds 2
    run bench_start --rounds 2 --idle-seconds 3
    run bench_imap "${imap_reference[@]}" --sizes 100,1000 --rounds 1 --first-delays 0:1,40:1 \
        --deliveries 3
else
    run bench_pass "${reference[@]}"
    count_instructions 1000 10000
    run bench_slowserver "${reference[@]}"
    run bench_waiting
    run bench_memory "${reference[@]}"
    run bench_decode
    run bench_tls "${reference[@]}"
    run bench_paint
    run bench_cache "${reference[@]}"
    run bench_accounts
    run bench_start
    run bench_imap "${imap_reference[@]}"
fi

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
table=$scratch/table
{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores (${cpu:-unknown CPU}),"
    echo "Linux $(uname -r), Qt $(pkg-config --modversion Qt6Core 2>/dev/null || echo 6),"
    versions=("$("$python" --version 2>&1)")
    [ -x /usr/sbin/dovecot ] && versions+=("Dovecot $(/usr/sbin/dovecot --version | cut -d' ' -f1)")
    [ -x /usr/sbin/pop3d ] && versions+=("$(/usr/sbin/pop3d --version | head -1)")
    (IFS=,; echo "${versions[*]}." | sed 's/,/, /g')
    [ "$quick" -eq 1 ] && echo "Quick run: small cases, figures for a smoke test only."
    echo
    echo "| Benchmark | Measure | Ours | Reference | Ours / ref. | Target |"
    echo "|---|---|---|---|---|---|"
    awk -F'\t' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' \
        "$results"
    echo
    awk -F'\t' '$1 == "NOTE" { print "- " $2 }' "$results"
} >"$table"
cat "$table"

if [ "$write_readme" -eq 1 ]; then
    readme=$here/README.md
    begin='<!-- table begin -->'
    end='<!-- table end -->'
    if ! grep -qF "$begin" "$readme" || ! grep -qF "$end" "$readme"; then
        echo "$readme has no table markers; nothing written" >&2
        exit 1
    fi
    awk -v begin="$begin" -v end="$end" -v table="$table" '
        $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
        $0 == end { skip = 0 }
        !skip { print }
    ' "$readme" >"$scratch/README.md"
    cp "$scratch/README.md" "$readme"
    echo "table written to $readme" >&2
fi
