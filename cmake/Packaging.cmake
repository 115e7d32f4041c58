# What an installed userdb brings besides the library and its CMake package:
# a pkg-config file for hosts that do not use CMake, the user documentation,
# and the rules CPack uses to make a Debian package of it all.

# The prefix is found from where the file is, as the CMake package does, so
# the file is right wherever the tree is installed (a package's /usr, a
# staging root, ~/.local).
foreach(_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        set(USERDB_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
    else()
        set(USERDB_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
    endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(USERDB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    set(USERDB_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/userdb.pc.in ${PROJECT_BINARY_DIR}/userdb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/userdb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documents a user or a host developer reads; the programs' --help
# points here.
install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/docs/userdb-extract.md
    ${PROJECT_SOURCE_DIR}/docs/export.md
    ${PROJECT_SOURCE_DIR}/docs/host-guide.md
    ${PROJECT_SOURCE_DIR}/docs/readers.md
    ${PROJECT_SOURCE_DIR}/docs/real-devices.md
    ${PROJECT_SOURCE_DIR}/docs/simulated-device.md
    ${PROJECT_SOURCE_DIR}/docs/subclass-tools.md
    ${PROJECT_SOURCE_DIR}/docs/windows.md
    DESTINATION ${USERDB_INSTALL_DOCDIR})

# cpack -G DEB in the build folder writes userdb_VERSION_ARCH.deb, to be
# installed with apt install ./userdb_....deb. Its dependencies come from
# dpkg-shlibdeps, so they name the Debian packages of the libraries this
# build linked.
set(CPACK_PACKAGE_NAME userdb)
set(CPACK_PACKAGE_VENDOR "userdb developers")
set(CPACK_PACKAGE_CONTACT "userdb developers <userdb@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "brings an iPhone's address book, messages and notes onto the computer")
set(CPACK_PACKAGE_DESCRIPTION
    "A Qt 5 library and a terminal program, userdb-extract, that back up a connected iPhone\n\
and keep its address book, SMS store with every attachment, and notes in one folder per\n\
category, decrypting encrypted backups with the user's password. Includes a simulated\n\
device (userdb-make-device) for trying it without a phone, and the headers, CMake package\n\
and pkg-config file for building hosts.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# What a real device needs at run time but no library link shows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
set(CPACK_STRIP_FILES ON)
include(CPack)
