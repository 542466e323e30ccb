# The launcher's code in the Windows builds goes without exceptions and unwind tables. The PE
# linker script keeps all of .eh_frame, so every function with an unwind table entry stays in
# the program whether called or not; and one use of the exception runtime links all of it
# (unwinder, exception classes, the demangler), which is most of a small program.
add_library(ilvarc_launcher_code INTERFACE)
if(WIN32)
    target_compile_options(ilvarc_launcher_code INTERFACE -fno-exceptions -fno-rtti)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        target_compile_options(ilvarc_launcher_code INTERFACE -fno-asynchronous-unwind-tables
                               -fno-unwind-tables)
    endif()
endif()

# The same for zlib, which is C and never unwound through: the 32-bit build links a copy of it
# without its unwind tables (2 KB less in the launcher, docs/performance.md).
function(ilvarc_zlib_without_unwind_tables)
    if(NOT (WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4))
        return()
    endif()
    get_target_property(zlib ZLIB::ZLIB LOCATION)
    set(copy ${CMAKE_BINARY_DIR}/zlib-without-unwind-tables/libz.a)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/zlib-without-unwind-tables)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.eh_frame ${zlib} ${copy}
                    COMMAND_ERROR_IS_FATAL ANY)
    set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${copy}
                          IMPORTED_LOCATION_RELEASE ${copy} IMPORTED_LOCATION_DEBUG ${copy})
endfunction()
