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
