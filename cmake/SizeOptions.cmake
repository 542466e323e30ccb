# The Windows programs are built for size and ship stripped: every packaged program carries a
# copy of the launcher. Each function and datum has a section of its own, so the linker drops
# what nothing uses. The last -O given wins, so -Os here overrides the build type's -O2.
if(WIN32)
    add_compile_options(-Os -ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections -s)
endif()

# The launcher's code in the Windows builds goes without exceptions, run-time type information
# and unwind tables. One use of the C++ exception runtime links all of it (unwinder, exception
# classes, the demangler), several times the launcher's own size; and the PE linker script
# keeps all of .eh_frame, so every function with an unwind table entry would stay in the
# program whether called or not.
add_library(ilvarc_launcher_code INTERFACE)
if(WIN32)
    target_compile_options(ilvarc_launcher_code INTERFACE
                           $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        target_compile_options(ilvarc_launcher_code INTERFACE -fno-asynchronous-unwind-tables
                               -fno-unwind-tables)
    endif()
endif()

# Every packaged program carries a copy of the shipped 32-bit launcher, so it stays within this
# many bytes: the launcher_size test, scripts/check-toolset.sh and scripts/bench.sh read it here
# (the scripts from the CMake cache).
set(ILVARC_LAUNCHER_SIZE_LIMIT 65536 CACHE INTERNAL "Largest size of the shipped launcher, in bytes")
