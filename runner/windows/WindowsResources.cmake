# Adds the program's resources (icon 101, version, manifest) to a target built for Windows. Used by
# the runner on Windows and by the cross-compiled tests of these pieces.
#   tavilo_add_windows_resources(<target> ICON_DIR <folder with nimbrel.ico>
#                                VERSION <major.minor.patch> BUILD_NUMBER <n>)
set(tavilo_windows_resources_dir ${CMAKE_CURRENT_LIST_DIR})

function(tavilo_add_windows_resources target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "ICON_DIR;VERSION;BUILD_NUMBER" "")
    if(NOT arg_BUILD_NUMBER MATCHES "^[0-9]+$" OR arg_BUILD_NUMBER GREATER 65535)
        message(FATAL_ERROR "tavilo_add_windows_resources: BUILD_NUMBER must be 0 to 65535")
    endif()
    if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "tavilo_add_windows_resources: VERSION must be major.minor.patch")
    endif()
    set(TAVILO_VERSION_MAJOR ${CMAKE_MATCH_1})
    set(TAVILO_VERSION_MINOR ${CMAKE_MATCH_2})
    set(TAVILO_VERSION_PATCH ${CMAKE_MATCH_3})
    set(TAVILO_VERSION ${arg_VERSION})
    set(TAVILO_BUILD_NUMBER ${arg_BUILD_NUMBER})
    set(generatedDir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    configure_file(${tavilo_windows_resources_dir}/nimbrel_version.h.in
                   ${generatedDir}/nimbrel_version.h @ONLY)

    set(rcFile ${tavilo_windows_resources_dir}/nimbrel.rc)
    target_sources(${target} PRIVATE ${rcFile})
    # The resource compiler finds the icon, the manifest and the version header on these paths.
    target_include_directories(${target} PRIVATE
        ${generatedDir} ${arg_ICON_DIR} ${tavilo_windows_resources_dir})
    set_property(SOURCE ${rcFile} APPEND PROPERTY OBJECT_DEPENDS
        ${arg_ICON_DIR}/nimbrel.ico ${tavilo_windows_resources_dir}/nimbrel.manifest
        ${generatedDir}/nimbrel_version.h)
endfunction()
