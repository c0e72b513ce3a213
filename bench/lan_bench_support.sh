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

# lighttpd from Debian, found or unpacked as nginx is.
findLighttpd() {
    if command -v lighttpd >/dev/null; then
        command -v lighttpd
        return
    fi
    local cache="${XDG_CACHE_HOME:-$HOME/.cache}/tavilo-bench/lighttpd"
    if [[ ! -x "$cache/usr/sbin/lighttpd" ]]; then
        log "Fetching lighttpd from the Debian archive into $cache"
        mkdir -p "$cache"
        (cd "$cache" && apt-get download lighttpd >&2) || fail "cannot download the lighttpd package"
        dpkg-deb -x "$cache"/lighttpd_*.deb "$cache"
    fi
    echo "$cache/usr/sbin/lighttpd"
}

# Where the modules of the lighttpd at $1 (…/sbin/lighttpd) are: …/lib/lighttpd.
lighttpdModulesOf() { echo "$(dirname "$(dirname "$1")")/lib/lighttpd"; }

# Every server runs on the same cores (SERVER_CPUS, default 0,1) and the clients on others
# (CLIENT_CPUS, default 2,3), so that no server wins by having more of the machine; set both
# empty to run unpinned (a machine with fewer than four CPUs is run unpinned).
serverCpus="${SERVER_CPUS-0,1}"
clientCpus="${CLIENT_CPUS-2,3}"
if (($(nproc --all) < 4)) && [[ -z "${SERVER_CPUS+set}" ]]; then
    serverCpus=""
    clientCpus=""
fi
# Always started with "&": exec makes the server itself the process $! names, so that the
# clean-up ends the server and not only the subshell that started it.
pinServer() { if [[ -n "$serverCpus" ]]; then exec taskset -c "$serverCpus" "$@"; else exec "$@"; fi; }
pinClient() { if [[ -n "$clientCpus" ]]; then taskset -c "$clientCpus" "$@"; else "$@"; fi; }
# The order of the servers in round $1 (from 1): forwards, then backwards (A B C, C B A, …),
# so that over each pair of rounds every server's mean place is the same and a load that
# drifts linearly over the run weighs on all alike.
roundOrder() { if (($1 % 2)); then echo nginx lighttpd ours; else echo ours lighttpd nginx; fi; }
# The 1-, 5- and 15-minute load averages, to print beside figures from a shared machine.
loadAverage() { cut -d' ' -f1-3 /proc/loadavg; }
# Of the numbers on stdin (separated by spaces or lines): the median, the smallest and the
# largest, in that order.
medianMinMax() {
    tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 }
        END { print ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}
median() { medianMinMax | cut -d' ' -f1; }
# Worker processes (nginx) count as the server's own: the total of each process's peak.
serverProcesses() { echo "$1" $(pgrep -P "$1" || true); }
resetPeakMemory() {
    local pid
    for pid in $(serverProcesses "$1"); do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done
}
# The anonymous (private, not file-backed) part of the server's memory, sampled every
# ANON_SAMPLE_SECS while the process $2 runs, largest sample in MiB to stdout: the kernel keeps
# no peak of it, and the peak above also counts the pages of the shared libraries the server
# has touched.
anonSampleSecs="${ANON_SAMPLE_SECS:-0.02}"
sampleAnonMiB() {
    local server="$1" watched="$2" most=0 pid total kib
    while kill -0 "$watched" 2>/dev/null; do
        total=0
        for pid in $(serverProcesses "$server"); do
            kib="$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
            total=$((total + ${kib:-0}))
        done
        ((total > most)) && most=$total
        sleep "$anonSampleSecs"
    done
    python3 -c "print(round($most / 1024, 1))"
}
peakMemoryMiB() {
    local pid total=0 kib
    for pid in $(serverProcesses "$1"); do
        kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
        total=$((total + ${kib:-0}))
    done
    python3 -c "print(round($total / 1024, 1))"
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

# Starts nginx (two workers, sendfile on), lighttpd (sendfile, its default) and
# `tavilo-share host`, all on 127.0.0.1, pinned to the server CPUs and serving the folder
# $share, and sets nginxPid, lighttpdPid, oursPid and nginxUrl, lighttpdUrl and oursUrl for
# the file named $1 in it. Uses the sourcing script's work, share, nginx, lighttpd and ours.
startFileServers() {
    local file="$1"
    local nginxPort lighttpdPort
    nginxPort="$(freePort)"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginxPort;
        root $share;
    }
}
CONF
    pinServer "$nginx" -e stderr -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    nginxPid=$!
    nginxUrl="http://127.0.0.1:$nginxPort/$file"

    lighttpdPort="$(freePort)"
    cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$share"
server.bind = "127.0.0.1"
server.port = $lighttpdPort
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 100000000
server.max-connections = 1024
CONF
    pinServer "$lighttpd" -D -f "$work/lighttpd.conf" -m "$(lighttpdModulesOf "$lighttpd")" &
    lighttpdPid=$!
    lighttpdUrl="http://127.0.0.1:$lighttpdPort/$file"

    pinServer "$ours" host --lifetime 1h --bind 127.0.0.1 "$share" >"$work/ours.out" &
    oursPid=$!
    local i
    # One byte is enough to know a server answers; the whole of a large test file takes longer
    # than the probe's bound on a loaded machine, and the probe would never pass.
    for ((i = 0; i < 300; i++)); do
        if [[ -s "$work/ours.out" ]] && curl -s -o /dev/null -r 0-0 --max-time 2 "$nginxUrl" &&
            curl -s -o /dev/null -r 0-0 --max-time 2 "$lighttpdUrl"; then
            break
        fi
        sleep 0.1
    done
    oursUrl="$(head -n1 "$work/ours.out")/download?path=$file"
    [[ "$oursUrl" == http://127.0.0.1:* ]] || fail "tavilo-share did not print its URL"
}
