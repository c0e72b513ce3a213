#!/usr/bin/env bash
# Installs the Debian packages that are missing. Sourced by run and test; safe to repeat.
set -euo pipefail

scriptsDir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repoRoot="$(cd "$scriptsDir/.." && pwd)"

installMissingPackages() {
    local wanted missing=()
    mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$scriptsDir/debian-packages.txt")
    for pkg in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return
    fi
    echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then
        sudo="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Installs the npm modules: the scanner page's decoder, and the browser tests' modules when their
# lock file changed. playwright-core drives Debian's Chromium and never downloads a browser.
installNodeModules() {
    # The scanner page's QR decoder (jsqr), copied beside the page by the build.
    if [[ ! -d "$repoRoot/node_modules/jsqr" ]]; then
        (cd "$repoRoot" && npm ci --no-audit --no-fund)
    fi
    # The browser tests' playwright-core and the rules test's targaryen (a local evaluator of the
    # database's access rules).
    local dir
    for dir in "$repoRoot/tests/browser" "$repoRoot/tests/rules"; do
        if [[ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]]; then
            continue
        fi
        if ! command -v npm >/dev/null; then
            echo "npm (with Node.js 20 or later) is needed for the browser and rules tests" >&2
            return 1
        fi
        (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    done
}

# Configures (once) and builds one CMake preset.
buildPreset() {
    local preset="$1"
    cd "$repoRoot"
    if [[ ! -f "build/$preset/CMakeCache.txt" ]]; then
        cmake --preset "$preset"
    fi
    cmake --build --preset "$preset"
}
