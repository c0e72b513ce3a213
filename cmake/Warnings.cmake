# Every target links this once, so warnings are set in one place.
add_library(tavilo_warnings INTERFACE)
target_compile_options(tavilo_warnings INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>)

option(TAVILO_WERROR "Treat warnings as errors" OFF)
if(TAVILO_WERROR)
    target_compile_options(tavilo_warnings INTERFACE -Werror)
endif()

option(TAVILO_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
if(TAVILO_SANITIZE)
    target_compile_options(tavilo_warnings INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(tavilo_warnings INTERFACE -fsanitize=address,undefined)
endif()
