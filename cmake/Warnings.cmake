# Warnings are errors in every build.
add_library(ilvarc_warnings INTERFACE)
target_compile_options(ilvarc_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual
    -Wformat=2 -Wundef -Wnull-dereference -Wold-style-cast -Werror)

# GCC 12's flow-based diagnostics report memcpy and memmove inside inlined libstdc++ code
# (std::string's operator+, std::vector's insert) as overlapping or out of bounds once the
# optimizer has merged paths that cannot both run (regressions of GCC 12 in its bug tracker). In
# optimized builds they fail correct code at random places, so there they are off; the native
# Debug build keeps them, and AddressSanitizer checks the same accesses as they happen.
# (Plain options, no generator expressions: the engine's build passes this list to the compiler
# as it stands.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND
   NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(ilvarc_warnings INTERFACE
        -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
