# Run as: cmake -DUSERDB_BUILD_DIR=... -DCONSUMER_SOURCE=... -DCXX_COMPILER=... -DVERSION=...
#               [-DSIGNALS_HOST_SOURCE=...] -P debian_package.cmake
#
# Makes the Debian package of the build with CPack, unpacks it into a scratch
# root as dpkg would install it, and uses what it installed: both programs
# start from there and print their version, the manual pages and the
# documentation are in place, and a host built with pkg-config alone links
# and runs against the packaged library; so does the guide's signals host,
# on a device made by the packaged userdb-make-device. As root, apt is also asked whether
# the package installs on this system (simulated: nothing is installed).

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(tmp_root "$ENV{TMPDIR}")
else()
    set(tmp_root "/tmp")
endif()
string(RANDOM LENGTH 12 suffix)
set(work "${tmp_root}/userdb-deb-${suffix}")
set(root "${work}/root")
file(MAKE_DIRECTORY "${work}/pkg" "${root}")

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

run("cpack" cpack -G DEB --config "${USERDB_BUILD_DIR}/CPackConfig.cmake" -B "${work}/pkg")
file(GLOB debs "${work}/pkg/userdb_*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
    fail("expected one userdb_*.deb, found: ${debs}")
endif()

run("dpkg-deb --field" dpkg-deb --field "${debs}" Package Version Depends)
if(NOT out MATCHES "Package: userdb\n" OR NOT out MATCHES "Version: ${VERSION}\n"
   OR NOT out MATCHES "Depends:[^\n]*libqt5core5a")
    fail("unexpected control fields:\n${out}")
endif()
run("dpkg-deb -x" dpkg-deb -x "${debs}" "${root}")

foreach(file usr/share/man/man1/userdb-extract.1 usr/share/man/man1/userdb-make-device.1
             usr/share/doc/userdb/userdb-extract.md usr/share/doc/userdb/README.md
             usr/include/userdb/service/user_database_service.h)
    if(NOT EXISTS "${root}/${file}")
        fail("not in the package: /${file}")
    endif()
endforeach()
file(READ "${root}/usr/share/man/man1/userdb-extract.1" page)
if(NOT page MATCHES "\\.SH EXAMPLES" OR NOT page MATCHES "switch\\\\-off\\\\-encryption")
    fail("the manual page of userdb-extract lacks its examples or options")
endif()

foreach(program userdb-extract userdb-make-device)
    run("installed ${program} --version" env -u LD_LIBRARY_PATH "${root}/usr/bin/${program}"
        --version)
    if(NOT out MATCHES "^${program} ${VERSION}\n$")
        fail("unexpected version line of the packaged ${program}:\n${out}")
    endif()
endforeach()

file(GLOB_RECURSE pc_files "${root}/*/userdb.pc")
if(NOT pc_files)
    fail("no pkg-config file in the package")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
execute_process(COMMAND env "PKG_CONFIG_PATH=${pc_dir}" pkg-config --cflags --libs userdb
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
    fail("pkg-config userdb failed (${rc}): ${err}")
endif()
if(NOT flags MATCHES "${root}")
    fail("pkg-config does not point into the installed tree: ${flags}")
endif()
separate_arguments(flag_list UNIX_COMMAND "${flags}")
run("host built with pkg-config" "${CXX_COMPILER}" -std=c++17 -fPIC "${CONSUMER_SOURCE}"
    ${flag_list} -o "${work}/consumer")
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
run("host built with pkg-config, run" env "LD_LIBRARY_PATH=${lib_dir}" "${work}/consumer")
if(NOT out MATCHES "consumer ok")
    fail("unexpected consumer output:\n${out}")
endif()

if(SIGNALS_HOST_SOURCE)
    include("${CMAKE_CURRENT_LIST_DIR}/signals_host_check.cmake")
    run("signals host built with pkg-config" "${CXX_COMPILER}" -std=c++17 -fPIC
        "${SIGNALS_HOST_SOURCE}" ${flag_list} -o "${work}/signals_host")
    check_signals_host("${work}/signals_host" "${root}/usr/bin/userdb-make-device" "${work}"
        env "LD_LIBRARY_PATH=${lib_dir}")
endif()

# Only root may ask apt about a local package; it says whether every
# dependency can be had, without installing anything.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(apt_get apt-get)
if(uid STREQUAL "0" AND apt_get)
    run("apt-get install --simulate" env DEBIAN_FRONTEND=noninteractive "${apt_get}"
        install --simulate --no-install-recommends "${debs}")
    if(NOT out MATCHES "Inst userdb ")
        fail("apt would not install the package:\n${out}")
    endif()
endif()

file(REMOVE_RECURSE "${work}")
