# Configures and builds the Windows test program with MinGW-w64; configuring an existing tree
# again only takes up changed settings. Run by the windows.build test:
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DTOOLCHAIN=... -DGTEST_SOURCE_DIR=... -DICON_DIR=...
#         -DTAVILO_VERSION=... -DTAVILO_BUILD_NUMBER=... -DQT_HEADERS_DIR=... -P cross_build.cmake
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Debug
        -DGTEST_SOURCE_DIR=${GTEST_SOURCE_DIR} -DICON_DIR=${ICON_DIR}
        -DTAVILO_VERSION=${TAVILO_VERSION} -DTAVILO_BUILD_NUMBER=${TAVILO_BUILD_NUMBER}
        -DQT_HEADERS_DIR=${QT_HEADERS_DIR}
    COMMAND_ERROR_IS_FATAL ANY)
# Two compile jobs, as the test declares to CTest: other tests run beside this one.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 2
    COMMAND_ERROR_IS_FATAL ANY)
