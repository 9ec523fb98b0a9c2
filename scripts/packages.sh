# Debian packages that building and testing Tonwick need. Sourced by the
# scripts beside it.

# Build and run the Linux program.
RUN_PACKAGES="g++ cmake make pkg-config libsdl2-dev libpulse-dev"
# Build and run every test: the suites, the terminal tests in tmux, the
# speaker service with SDL's disk driver, the DOS build in DOSBox.
TEST_PACKAGES="$RUN_PACKAGES libgtest-dev libbenchmark-dev tmux python3 python3-numpy
    dosbox xvfb xdotool binutils clang libclang-rt-14-dev
    pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus alsa-utils
    libasound2-plugins"

# Installs whichever of the named packages are missing.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
