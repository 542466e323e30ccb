# Installing and packaging the toolset.
#
# Linux (the release preset): bin/ivpack, the 32-bit launcher in share/ilvarc/, where ivpack
# looks for it, and the documents in share/doc/ivpack/; cpack makes a Debian package of it.
# Windows (the win32 preset): ivpack.exe and ivlaunch.exe side by side with the README and the
# manual as text; cpack makes a zip.

# The native build has no Windows compiler of its own; with this option it builds the launcher
# in a cross build of its own and keeps it in share/ilvarc/ of the build tree, laid out as
# installed, so that ivpack run from the build tree finds it too.
option(ILVARC_CROSS_LAUNCHER "Build the 32-bit launcher with the cross compiler (native builds)"
       OFF)
if(ILVARC_CROSS_LAUNCHER AND NOT WIN32)
    include(ExternalProject)
    set(ILVARC_LAUNCHER_FILE ${CMAKE_BINARY_DIR}/share/ilvarc/ivlaunch.exe)
    ExternalProject_Add(ivlaunch_win32
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/launcher-win32
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-i686.cmake
                   -DCMAKE_BUILD_TYPE=Release -DILVARC_BUILD_TESTS=OFF
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ivlaunch
        INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/bin/ivlaunch.exe
                        ${ILVARC_LAUNCHER_FILE}
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${ILVARC_LAUNCHER_FILE})
endif()

# Notices of what the programs carry built in: zlib, the mingw-w64 runtime and GCC's runtime
# libraries in the Windows programs, CLI11 and toml++ in ivpack. Debian's copyright files hold
# them.
set(ILVARC_NOTICES
    "zlib|/usr/share/doc/libz-mingw-w64-dev/copyright"
    "mingw-w64|/usr/share/doc/mingw-w64-common/copyright"
    "gcc-runtime|/usr/share/doc/gcc-mingw-w64-base/copyright"
    "CLI11|/usr/share/doc/libcli11-dev/copyright"
    "toml++|/usr/share/doc/libtomlplusplus-dev/copyright")

function(ilvarc_install_notices destination)
    foreach(entry IN LISTS ILVARC_NOTICES)
        string(REPLACE "|" ";" fields ${entry})
        list(GET fields 0 name)
        list(GET fields 1 file)
        install(FILES ${file} DESTINATION ${destination} RENAME ${name}.copyright.txt)
    endforeach()
endfunction()

set(CPACK_PACKAGE_NAME ivpack)
set(CPACK_PACKAGE_VENDOR "Ilvarc launcher team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Packs compiled Ilvarc scripts into stand-alone 32-bit Windows programs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packages made from the same sources are the same bytes: see CPackProject.cmake, read when
# cpack runs; folders get the same permissions whatever the umask.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_ILVARC_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    install(TARGETS ivpack ivlaunch RUNTIME DESTINATION .)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ILVARC_MANUAL_TEXT} DESTINATION .)
    ilvarc_install_notices(notices)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    install(TARGETS ivpack RUNTIME DESTINATION bin)
    if(ILVARC_CROSS_LAUNCHER)
        install(FILES ${ILVARC_LAUNCHER_FILE} DESTINATION share/ilvarc)
    endif()
    install(FILES ${ILVARC_MAN_PAGE}.gz DESTINATION share/man/man1)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/debian/copyright
                  ${ILVARC_CHANGELOG}
            DESTINATION share/doc/ivpack)
    ilvarc_install_notices(share/doc/ivpack/notices)
    set(CPACK_GENERATOR DEB)
    # ivpack is stripped as it is packed. (The Windows programs are linked stripped, and strip
    # would give them a new PE time stamp.)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # The same as in docs/debian/changelog and copyright.
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ilvarc launcher team <maintainers@ilvarc.example>")
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The synopsis above comes first; these lines follow it in the control file as they are.
    string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "ivpack makes stand-alone 32-bit Windows GUI programs from compiled Ilvarc\n"
        "scripts: a copy of the Ilvarc launcher, which this package installs, with\n"
        "the script and the Ilvarc script engine library appended, compressed.\n"
        "When started, such a program installs the engine into the system folder\n"
        "when it is newer than the installed one, and runs the script with it.\n"
        "\n"
        "ivpack also gives the programs an icon, version information and a\n"
        "manifest, and lists, verifies and extracts what a program holds, signed\n"
        "programs included. It runs on Linux and needs no Windows.")
endif()
include(CPack)
