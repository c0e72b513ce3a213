# Shared by the Internet benchmarks; the sourcing script has changed to the repository's root.

# Builds the terminal program and the rendezvous optimised (the release preset), or in the
# build folder named by BUILD_DIR, and sets cli and backendProgram to them.
buildInternetPrograms() {
    buildDir="${BUILD_DIR:-build/release}"
    if [[ -z "${BUILD_DIR:-}" && ! -f build/release/CMakeCache.txt ]]; then
        cmake --preset release >/dev/null
    fi
    cmake --build "$buildDir" --target tavilo-share tavilo-devbackend >/dev/null
    cli="$(cd "$buildDir" && pwd)/cli/tavilo-share"
    backendProgram="$(cd "$buildDir" && pwd)/tools/devbackend/tavilo-devbackend"
}

# A process asked to end that is still there after this long is killed.
stopTimeoutSecs=10
# How long the rendezvous and a sender may take to start.
startTimeoutSecs=60

# The processes started and not yet waited for: only those are ended, so that a number the
# system gave to another process since is never signalled.
pids=()
started() { pids+=("$1"); }
ended() {
    wait "$1" 2>/dev/null || true
    local kept=() pid
    for pid in "${pids[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
    pids=("${kept[@]}")
}
# Whether $1 is still a running child of this script: bash reaps its children as they end, so
# the number may meanwhile name another process, which must not be signalled.
alive() {
    local stat state parent
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    read -r state parent _ <<<"${stat##*) }"
    [[ "$state" != Z && "$parent" == "$$" ]]
}
# Asks the process $1 to end, kills it if it has not within stopTimeoutSecs, and reaps it.
stop() {
    if alive "$1"; then kill "$1" 2>/dev/null || true; fi
    local i
    for ((i = 0; i < stopTimeoutSecs * 10; i++)); do
        alive "$1" || break
        sleep 0.1
    done
    if alive "$1"; then kill -KILL "$1" 2>/dev/null || true; fi
    ended "$1"
}
stopAllStarted() {
    local pid
    for pid in "${pids[@]}"; do
        stop "$pid"
    done
}

# A free TCP port on the address $1 in the network namespace $2 (default: this one).
freePortOn() {
    inNamespace "${2:-}" python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

# Runs the rest of the arguments in the foreground in the network namespace $1, or here when
# $1 is empty.
inNamespace() {
    local namespace="$1"
    shift
    if [[ -n "$namespace" ]]; then
        ip netns exec "$namespace" "$@"
    else
        "$@"
    fi
}

# Starts the rendezvous on the address $1 in the network namespace $2 (empty: this one), its
# output in the file $3, and points the Firebase clients this script starts at it; false, with
# the rendezvous's output on standard error, when it does not start in time.
startRendezvous() {
    local address="$1" namespace="$2" logFile="$3" port i inside=()
    port="$(freePortOn "$address" "$namespace")"
    # `ip netns exec` replaces itself with the program, so $! is the rendezvous.
    [[ -n "$namespace" ]] && inside=(ip netns exec "$namespace")
    "${inside[@]}" "$backendProgram" --bind "$address" --port "$port" >"$logFile" 2>&1 &
    started $!
    for ((i = 0; i < startTimeoutSecs * 10; i++)); do
        grep -qs "^export" "$logFile" && break
        sleep 0.1
    done
    if ! grep -qs "^export" "$logFile"; then
        cat "$logFile" >&2
        return 1
    fi
    export FIREBASE_AUTH_EMULATOR_HOST="$address:$port" FIREBASE_DATABASE_EMULATOR_HOST="$address:$port"
}

# The join link that a `send` writing to the file $1 prints, once it has within startTimeoutSecs;
# empty otherwise.
joinLinkOf() {
    local link="" i
    for ((i = 0; i < startTimeoutSecs * 20; i++)); do
        link="$(grep -am 1 '^https://.*/join#' "$1" || true)"
        [[ -n "$link" ]] && break
        sleep 0.05
    done
    echo "$link"
}
