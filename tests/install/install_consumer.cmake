# Run as: cmake -DUSERDB_BUILD_DIR=... -DCONSUMER_SOURCE_DIR=... -DGENERATOR=...
#               -DCXX_COMPILER=... -DBUILD_TYPE=... -DSANITIZE=... -DQT5_DIR=...
#               [-DSIGNALS_HOST_SOURCE=...] -P install_consumer.cmake
#
# Installs the build tree into a fresh temporary prefix, checks what landed
# there, then configures, builds and runs the consumer project against it.
# Given the guide's signals host and a native build with the programs, it
# also builds that host against the prefix and runs it on a simulated device
# made by the installed userdb-make-device.
# The temporary folder is removed again whatever happens.

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(tmp_root "$ENV{TMPDIR}")
elseif(DEFINED ENV{TEMP} AND IS_DIRECTORY "$ENV{TEMP}")
    set(tmp_root "$ENV{TEMP}")
else()
    set(tmp_root "/tmp")
endif()
string(RANDOM LENGTH 12 suffix)
set(work "${tmp_root}/userdb-install-${suffix}")
set(prefix "${work}/prefix")
file(MAKE_DIRECTORY "${work}")

macro(fail what)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${what}")
endmacro()

macro(run step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        fail("${step} failed (${rc}):\n${out}")
    endif()
endmacro()

# A build configured without a build type has no configuration to name.
set(config_args)
if(BUILD_TYPE)
    set(config_args --config "${BUILD_TYPE}")
endif()
run("install" "${CMAKE_COMMAND}" --install "${USERDB_BUILD_DIR}" ${config_args}
    --prefix "${prefix}")

# The public headers keep their folder below include/userdb/ and pull in
# nothing of the libraries used inside.
foreach(header receiver/backup_receiver.h platform/log.h platform/userdb_global.h
               platform/device_service.h service/user_database_service.h)
    if(NOT EXISTS "${prefix}/include/userdb/${header}")
        fail("not installed: include/userdb/${header}")
    endif()
endforeach()
# The sample-device generator is a development tool, not part of the API.
file(GLOB_RECURSE generator_headers "${prefix}/include/*sample_device*")
if(generator_headers)
    fail("generator header installed: ${generator_headers}")
endif()
file(GLOB_RECURSE installed_headers "${prefix}/include/*")
foreach(header IN LISTS installed_headers)
    if(header MATCHES "_p\\.h$")
        fail("private header installed: ${header}")
    endif()
    file(STRINGS "${header}" includes REGEX "^#include")
    if(includes MATCHES "sqlite3|plist|archive|windows\\.h|unistd\\.h|_p\\.h")
        fail("${header} includes an internal header: ${includes}")
    endif()
endforeach()

# The installed host program starts from the prefix alone: it finds the
# installed library without help from the environment.
find_program(installed_extract NAMES userdb-extract userdb-extract.exe PATHS "${prefix}/bin"
    NO_DEFAULT_PATH)
if(installed_extract)
    if(installed_extract MATCHES "\\.exe$")
        set(run_extract ${EMULATOR} "${installed_extract}")
    else()
        set(run_extract env -u LD_LIBRARY_PATH "${installed_extract}")
    endif()
    run("installed userdb-extract --version" ${run_extract} --version)
    if(NOT out MATCHES "^userdb-extract ${VERSION}\n$")
        fail("unexpected version line of the installed userdb-extract:\n${out}")
    endif()
elseif(TOOLS)
    fail("userdb-extract not installed in ${prefix}/bin")
endif()

set(configure_args -S "${CONSUMER_SOURCE_DIR}" -B "${work}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(QT5_DIR)
    list(APPEND configure_args "-DQt5_DIR=${QT5_DIR}")
endif()
set(run_signals_host FALSE)
if(SIGNALS_HOST_SOURCE AND installed_extract AND NOT TOOLCHAIN_FILE)
    set(run_signals_host TRUE)
    list(APPEND configure_args "-DSIGNALS_HOST_SOURCE=${SIGNALS_HOST_SOURCE}")
endif()
# A cross build's host is built with the same toolchain, and run through the
# same emulator (wine64 for Windows).
if(TOOLCHAIN_FILE)
    # The toolchain limits package searches to its own root; the package
    # under test is named directly.
    file(GLOB_RECURSE package_config "${prefix}/*/UserDbConfig.cmake")
    get_filename_component(package_dir "${package_config}" DIRECTORY)
    list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
        "-DUserDb_DIR=${package_dir}")
endif()
# A sanitized library needs its runtime in the program that loads it.
if(SANITIZE)
    list(APPEND configure_args "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}"
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run("consumer configure" "${CMAKE_COMMAND}" ${configure_args})
run("consumer build" "${CMAKE_COMMAND}" --build "${work}/build" ${config_args})

find_program(consumer NAMES consumer consumer.exe PATHS "${work}/build" "${work}/build/${BUILD_TYPE}"
    NO_DEFAULT_PATH)
if(NOT consumer)
    fail("consumer program not built")
endif()
# Windows finds the DLL beside the program or through PATH (WINEPATH under
# Wine); elsewhere the build's RPATH finds it.
if(consumer MATCHES "\\.exe$")
    file(GLOB dlls "${prefix}/bin/*.dll")
    get_filename_component(consumer_dir "${consumer}" DIRECTORY)
    file(COPY ${dlls} DESTINATION "${consumer_dir}")
endif()
run("consumer run" ${EMULATOR} "${consumer}")
if(NOT out MATCHES "consumer ok")
    fail("unexpected consumer output:\n${out}")
endif()

if(run_signals_host)
    include("${CMAKE_CURRENT_LIST_DIR}/signals_host_check.cmake")
    find_program(signals_host NAMES signals_host PATHS "${work}/build"
        "${work}/build/${BUILD_TYPE}" NO_DEFAULT_PATH)
    if(NOT signals_host)
        fail("signals host not built against the installed package")
    endif()
    check_signals_host("${signals_host}" "${prefix}/bin/userdb-make-device" "${work}"
        env -u LD_LIBRARY_PATH)
endif()

file(REMOVE_RECURSE "${work}")
