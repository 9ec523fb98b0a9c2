# shellcheck shell=bash
# Debian packages that building and testing Tonwick need, and installing the
# missing ones. Sourced by the scripts beside it.

# shellcheck disable=SC2034 # read by the scripts that source this
# Build and run the Linux program.
RUN_PACKAGES="g++ cmake make pkg-config libsdl2-dev libpulse-dev libpipewire-0.3-dev"
# Build and run every test: the suites, the terminal tests in tmux, the
# speaker service with SDL's disk driver and through private PulseAudio and
# PipeWire servers (with a session bus of their own), the DOS build in DOSBox,
# the manual pages, and the Debian package with its checks.
TEST_PACKAGES="$RUN_PACKAGES libgtest-dev libbenchmark-dev tmux python3 python3-numpy
    pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
    dosbox xvfb xdotool binutils clang libclang-rt-14-dev
    alsa-utils libasound2-plugins
    git groff-base build-essential dpkg-dev debhelper lintian"

# Prints the named packages that are not installed, one a line.
missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
            echo "$package"
        fi
    done
}

# Runs a command as root: directly when this is root, else through sudo.
# Both take VAR=value words before the command; sudo would drop the same
# variables from the environment.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        env "$@"
    else
        sudo "$@"
    fi
}

# Installs whichever of the named packages are missing. apt's output goes to
# a log file behind one line of progress; if it fails, the log's end is
# shown. Without root and without a usable sudo, it says what to run as
# root instead. Status 1 when the packages are not there afterwards.
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    local install=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [ "$(id -u)" -ne 0 ]; then
        local why=""
        if ! command -v sudo >/dev/null 2>&1; then
            why="this is not root, and there is no sudo"
        elif ! sudo -v; then
            why="sudo did not allow it"
        fi
        if [ -n "$why" ]; then
            {
                echo "Tonwick needs these Debian packages, which are missing: ${missing[*]}"
                echo "They cannot be installed here ($why). As root, run:"
                echo "    apt-get update && ${install[*]}"
            } >&2
            return 1
        fi
    fi
    local count=${#missing[@]} noun=packages
    [ "$count" -eq 1 ] && noun=package
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/tonwick-apt.XXXXXX") || return 1
    printf 'Installing %d %s… ' "$count" "$noun"
    if as_root DEBIAN_FRONTEND=noninteractive apt-get update >"$log" 2>&1 &&
        as_root DEBIAN_FRONTEND=noninteractive "${install[@]}" >>"$log" 2>&1; then
        echo "done"
        rm -f "$log"
        return 0
    fi
    echo "failed"
    {
        echo "The end of apt-get's output (all of it is in $log):"
        tail -n 20 "$log" | sed 's/^/    /'
    } >&2
    return 1
}
