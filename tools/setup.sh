#!/usr/bin/env bash
# Prepares a working copy: system packages, the Python environment and the build.
#   tools/setup.sh env     system packages + .venv
#   tools/setup.sh build   configure (once) and build every module in place
# The installed dependencies live in a virtual environment cached outside the working copy,
# keyed by the hash of requirements.txt; the project's .venv is a thin environment that
# adds that set plus the project's own folders to the module path.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${OV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvalis}
python=${OV_PYTHON:-python3}
mkdir -p "$cache"

log() { printf '[setup] %s\n' "$*" >&2; }

system_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v g++ >/dev/null || missing+=(g++)
    command -v ccache >/dev/null || missing+=(ccache)
    [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || \
        [ -n "$(find /usr/lib /usr/local/lib -name GTestConfig.cmake -print -quit 2>/dev/null)" ] || \
        missing+=(libgtest-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            log "missing system packages (${missing[*]}) and not root; install them first"
            [[ " ${missing[*]} " == *" ccache "* && ${#missing[@]} -eq 1 ]] && return 0
            exit 1
        fi
        log "installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >/dev/null
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

shared_venv() {
    local key venv
    key=$({ cat "$root/requirements.txt"; "$python" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
    venv="$cache/venv-$key"
    if [ ! -f "$venv/.complete" ]; then
        (
            flock 9
            if [ ! -f "$venv/.complete" ]; then
                log "creating the dependency environment $venv"
                rm -rf "$venv"
                "$python" -m venv "$venv"
                "$venv/bin/python" -m pip install -q --upgrade pip
                "$venv/bin/python" -m pip install -q -r "$root/requirements.txt"
                touch "$venv/.complete"
            fi
        ) 9>"$cache/venv.lock"
    fi
    echo "$venv"
}

project_venv() {
    local shared site
    shared=$(shared_venv)
    site=$("$shared/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    if [ ! -x "$root/.venv/bin/python" ]; then
        rm -rf "$root/.venv"
        "$python" -m venv --without-pip "$root/.venv"
    fi
    local own
    own=$("$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    # The project's folders: the repo root (orvalis, app, ov_core), app itself (the
    # modules' short names), and host (stand-ins for the platform's own modules).
    printf '%s\n%s\n%s\n' "$root" "$root/app" "$root/host" > "$own/00-orvalis-project.pth"
    printf 'import site; site.addsitedir(%s)\n' "'$site'" > "$own/10-orvalis-dependencies.pth"
    # pip's own entry point for people who want to look around in the environment.
    ln -sf "$shared/bin/pip" "$root/.venv/bin/pip" 2>/dev/null || true
}

build() {
    local py="$root/.venv/bin/python"
    if [ ! -f "$root/build/build.ninja" ]; then
        cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
    fi
    cmake --build "$root/build" -j "${OV_JOBS:-$(nproc)}"
}

case "${1:-}" in
    env) system_packages; project_venv ;;
    build) build ;;
    *) echo "usage: $0 env|build" >&2; exit 2 ;;
esac
