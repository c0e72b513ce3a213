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

# Starts nginx (one worker per core, sendfile on) and `tavilo-share host`, both on 127.0.0.1
# and serving the folder $share, and sets nginxPid, oursPid, and nginxUrl and oursUrl for the
# file named $1 in it. Uses the sourcing script's work, share, nginx and ours.
startFileServers() {
    local file="$1"
    local nginxPort
    nginxPort="$(freePort)"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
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
    "$nginx" -e stderr -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    nginxPid=$!
    nginxUrl="http://127.0.0.1:$nginxPort/$file"

    "$ours" host --lifetime 1h --bind 127.0.0.1 "$share" >"$work/ours.out" &
    oursPid=$!
    local i
    for ((i = 0; i < 300; i++)); do
        if [[ -s "$work/ours.out" ]] && curl -s -o /dev/null --max-time 2 "$nginxUrl"; then
            break
        fi
        sleep 0.1
    done
    oursUrl="$(head -n1 "$work/ours.out")/download?path=$file"
    [[ "$oursUrl" == http://127.0.0.1:* ]] || fail "tavilo-share did not print its URL"
}
