# Shared by the LAN benchmarks; the sourcing script defines log, fail and repoRoot.

# nginx from Debian: the system's if there is one, else the package unpacked here, so that
# no system service is installed or started.
findNginx() {
    if command -v nginx >/dev/null; then
        command -v nginx
        return
    fi
    local cache="${XDG_CACHE_HOME:-$HOME/.cache}/tavilo-bench/nginx"
    if [[ ! -x "$cache/usr/sbin/nginx" ]]; then
        log "Fetching nginx from the Debian archive into $cache"
        mkdir -p "$cache"
        (cd "$cache" && apt-get download nginx >&2) || fail "cannot download the nginx package"
        dpkg-deb -x "$cache"/nginx_*.deb "$cache"
    fi
    echo "$cache/usr/sbin/nginx"
}

# The program to measure: TAVILO_SHARE, else the release build's, built here if missing.
findOurs() {
    local program="${TAVILO_SHARE:-$repoRoot/build/release/cli/tavilo-share}"
    if [[ ! -x "$program" ]]; then
        log "Building tavilo-share (release)"
        (cd "$repoRoot" && { [[ -f build/release/CMakeCache.txt ]] || cmake --preset release >&2; } &&
            cmake --build --preset release --target tavilo-share >&2)
    fi
    echo "$program"
}

freePort() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
