#!/usr/bin/env bash
# Times the listing page of a 10,000-file folder served by `tavilo-share host` against nginx's
# autoindex and lighttpd's dir-listing of the same folder, all on loopback and pinned to the
# same CPUs (the client on others; see lan_bench_support.sh), and prints the ratio of the
# median times to the better of the two: for a folder unchanged since the last request (which
# tavilo-share answers from the page it keeps) and for one changed before each request (for
# which it reads again only the child its change events name, and the whole folder once its
# last whole read is 5 s old).
# Usage: bench/lan_listing.sh [file count] [rounds]
set -euo pipefail

fileCount="${1:-10000}"
rounds="${2:-30}"
# Every request is bounded, so a stuck server cannot hang the run.
requestTimeoutSecs=20
startTimeoutSecs=20

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
log() { printf '%s\n' "$*" >&2; }
fail() {
    log "lan_listing: $*"
    exit 1
}
command -v curl >/dev/null || fail "curl is required (apt-get install curl)"
source "$repoRoot/bench/lan_bench_support.sh"
nginxBin="$(findNginx)"
lighttpdBin="$(findLighttpd)"
hostBin="$(findOurs)"

work="$(mktemp -d /tmp/tavilo-bench-listing.XXXXXX)"
hostPid=""
nginxPid=""
lighttpdPid=""
cleanup() {
    [[ -n "$lighttpdPid" ]] && kill "$lighttpdPid" 2>/dev/null && wait "$lighttpdPid" 2>/dev/null || true
    [[ -n "$hostPid" ]] && kill "$hostPid" 2>/dev/null && wait "$hostPid" 2>/dev/null || true
    [[ -n "$nginxPid" ]] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

shared="$work/shared"
mkdir -p "$shared"
# nginx's worker drops root and must still read the folder.
chmod a+rx "$work" "$shared"
echo "Creating $fileCount files..."
(
    cd "$shared"
    for ((i = 1; i <= fileCount; i++)); do
        printf -v name 'holiday photo %05d.jpg' "$i"
        printf '%*s' $((i % 4096)) '' >"$name"
    done
)

nginxPort=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    server {
        listen 127.0.0.1:$nginxPort;
        location /shared/ {
            alias $shared/;
            autoindex on;
            autoindex_exact_size on;
            autoindex_localtime on;
        }
    }
}
CONF
pinServer "$nginxBin" -c "$work/nginx.conf" -p "$work" &
nginxPid=$!

lighttpdPort="$(freePort)"
cat >"$work/lighttpd.conf" <<CONF
server.modules += ("mod_dirlisting")
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $lighttpdPort
server.errorlog = "$work/lighttpd-error.log"
dir-listing.activate = "enable"
CONF
pinServer "$lighttpdBin" -D -f "$work/lighttpd.conf" -m "$(lighttpdModulesOf "$lighttpdBin")" &
lighttpdPid=$!

pinServer "$hostBin" host "$shared" >"$work/host.out" 2>"$work/host.err" </dev/null &
hostPid=$!
for ((waited = 0; waited < startTimeoutSecs * 10; waited++)); do
    [[ -s "$work/host.out" ]] && break
    sleep 0.1
done
shareUrl="$(head -n 1 "$work/host.out")"
if [[ -z "$shareUrl" ]]; then
    echo "lan_listing: the host printed no URL: $(cat "$work/host.err")" >&2
    exit 1
fi
# The server listens on every interface; the benchmark talks to loopback only.
if [[ ! "$shareUrl" =~ ^http://[^/]+:([0-9]+)(/.*)$ ]]; then
    echo "lan_listing: unexpected share URL $shareUrl" >&2
    exit 1
fi
ourUrl="http://127.0.0.1:${BASH_REMATCH[1]}${BASH_REMATCH[2]}"
nginxUrl="http://127.0.0.1:$nginxPort/shared/"
lighttpdUrl="http://127.0.0.1:$lighttpdPort/shared/"
for ((waited = 0; waited < startTimeoutSecs * 10; waited++)); do
    curl -s -o /dev/null --max-time 2 "$lighttpdUrl" && curl -s -o /dev/null --max-time 2 "$nginxUrl" && break
    sleep 0.1
done

timeOne() {
    pinClient curl -sS --max-time "$requestTimeoutSecs" -o "$work/body" -w '%{http_code} %{time_total}\n' "$1"
}
median() {
    sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); printf "%.2f", v[m] * 1000 }'
}

for url in "$nginxUrl" "$lighttpdUrl" "$ourUrl"; do
    read -r status _ < <(timeOne "$url")
    if [[ "$status" != 200 ]]; then
        echo "lan_listing: $url answered $status" >&2
        exit 1
    fi
done
ourRows=$(grep -c 'class="entry file"' "$work/body")
if [[ "$ourRows" != "$fileCount" ]]; then
    echo "lan_listing: the page lists $ourRows files, not $fileCount" >&2
    exit 1
fi

ourBytes=$(stat -c %s "$work/body")
# Two cases: the folder unchanged since the last request, and a file in it changed just before
# each request (its time set), which makes a server that keeps pages read it again.
changed="$shared/holiday photo 00001.jpg"
for series in nginx lighttpd ours nginx-changed lighttpd-changed ours-changed; do
    : >"$work/$series"
done
for ((round = 0; round < rounds; round++)); do
    timeOne "$nginxUrl" | awk '{ print $2 }' >>"$work/nginx"
    timeOne "$lighttpdUrl" | awk '{ print $2 }' >>"$work/lighttpd"
    timeOne "$ourUrl" | awk '{ print $2 }' >>"$work/ours"
    touch "$changed"
    timeOne "$nginxUrl" | awk '{ print $2 }' >>"$work/nginx-changed"
    touch "$changed"
    timeOne "$lighttpdUrl" | awk '{ print $2 }' >>"$work/lighttpd-changed"
    touch "$changed"
    timeOne "$ourUrl" | awk '{ print $2 }' >>"$work/ours-changed"
done
echo "Listing of $fileCount files, median of $rounds requests each (servers on CPUs ${serverCpus:-any}):"
echo "  page: ${ourBytes} bytes"
for suffix in "" -changed; do
    ourMs="$(median <"$work/ours$suffix")"
    nginxMs="$(median <"$work/nginx$suffix")"
    lighttpdMs="$(median <"$work/lighttpd$suffix")"
    [[ -z "$suffix" ]] && echo "  folder unchanged since the last request:" || echo "  a file in the folder changed before each request:"
    echo "    tavilo-share: ${ourMs} ms"
    echo "    nginx autoindex: ${nginxMs} ms"
    echo "    lighttpd dir-listing: ${lighttpdMs} ms"
    awk -v a="$ourMs" -v b="$nginxMs" -v c="$lighttpdMs" 'BEGIN { best = b < c ? b : c;
        printf "    ratio tavilo-share / better anchor: %.2fx (target at most 0.70x)\n", a / best }'
done
