# Shared by the project's scripts: package installation and the build.
# shellcheck shell=bash

# The Debian packages the build, the tests and the demo need.
DOVEKITE_PACKAGES=(g++ cmake make pkg-config libgnutls28-dev libgtest-dev libgmock-dev openssl iproute2 groff-base strace ntfs-3g lintian clang libclang-rt-14-dev fusefat dosfstools xfsprogs)

# Installs what is missing, with apt-get (through sudo when not root).
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]: configures and builds the project in DIR.
build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}
