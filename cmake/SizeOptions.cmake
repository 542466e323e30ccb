# The Windows programs are built for size and ship stripped: every packaged program carries a
# copy of the launcher. Each function and datum has a section of its own, so the linker drops
# what nothing uses. The last -O given wins, so -Os here overrides the build type's -O2.
if(WIN32)
    add_compile_options(-Os -ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections -s)
endif()

# The launcher's code in the Windows builds goes without exceptions, run-time type information
# and unwind tables. One use of the C++ exception runtime links all of it (unwinder, exception
# classes, the demangler), several times the launcher's own size; and every function with an
# unwind table entry stays in the program whether called or not (4.5 KB of the 32-bit launcher's
# code), even where the tables themselves are dropped (below).
add_library(ilvarc_launcher_code INTERFACE)
if(WIN32)
    target_compile_options(ilvarc_launcher_code INTERFACE
                           $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        target_compile_options(ilvarc_launcher_code INTERFACE -fno-asynchronous-unwind-tables
                               -fno-unwind-tables)
    endif()
endif()

# The shipped launcher (launcher/CMakeLists.txt) starts at an entry of its own,
# launcher/main_win32.cpp, which does for it what the C runtime's start-up objects did. Those
# were 5.9 KB of code, 2.0 KB of unwind tables, 0.7 KB of data and 1.1 KB of import table, and
# they alone brought the .CRT and .tls sections, each a 512-byte step of the file.
# - -nostdlib: none of those objects, and of the libraries only those listed here, so that
#   nothing else comes in unnoticed: a function of libmingwex (formatted printing, say, 20 KB)
#   fails the link instead.
# - the libraries: libstdc++ for the new-handler, libmingw32 for the compiler's static
#   initialization (__main), libgcc for the stack probe and 64-bit division, and the import
#   libraries of msvcrt.dll and kernel32.dll.
# - -e: the entry (the 32-bit C name carries an underscore).
# - --disable-auto-import: a datum taken from a DLL without dllimport would need the run-time
#   pseudo-relocations that the start-up objects applied; now it fails the link.
# - no-eh-frame.ld: the unwind tables that the prebuilt objects still carry (libgcc's division,
#   libstdc++'s new-handler, libmingw32's __main, zlib's allocation helpers) are dropped: 0.4 KB,
#   a 512-byte section. Only the start-up objects registered them with an
#   unwinder, and nothing unwinds: the launcher has no exceptions.
# Kept as they were, for security: the base relocations (.reloc, 1.4 KB) with the flags for ASLR
# (dynamic base) and DEP (NX compatible), so that Windows still loads the program at an address
# of its choosing and never runs its data. The remaining sections are not merged: GNU ld's PE
# linker has no option for it and a whole script of our own would be a copy of binutils'; and
# the one merge that would save a 512-byte step, .rdata into .text, makes every constant
# executable. .rsrc stays apart: it is what ivpack replaces.
add_library(ilvarc_launcher_program INTERFACE)
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(ILVARC_LAUNCHER_ENTRY _LauncherStart)
    else()
        set(ILVARC_LAUNCHER_ENTRY LauncherStart)
    endif()
    set(ILVARC_LAUNCHER_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/no-eh-frame.ld)
    target_link_options(ilvarc_launcher_program INTERFACE -nostdlib
                        LINKER:-e,${ILVARC_LAUNCHER_ENTRY} LINKER:--disable-auto-import
                        LINKER:-T,${ILVARC_LAUNCHER_LINKER_SCRIPT})
    target_link_libraries(ilvarc_launcher_program INTERFACE stdc++ mingw32 gcc msvcrt kernel32)
endif()

# Every packaged program carries a copy of the shipped 32-bit launcher, so it stays within this
# many bytes: the launcher_size test, scripts/check-toolset.sh and scripts/bench.sh read it here
# (the scripts from the CMake cache).
set(ILVARC_LAUNCHER_SIZE_LIMIT 65536 CACHE INTERNAL "Largest size of the shipped launcher, in bytes")
