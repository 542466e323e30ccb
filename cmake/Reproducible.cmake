# Two builds of the same sources give the same bytes, whichever folder they are built in and
# whenever, so that anyone can check a release by rebuilding it (README.md).

# No source or build folder in any output: __FILE__ and debug information name files relative
# to the tree. The build folder is mapped last, so that it wins inside the source folder, and
# to one name for every tree, the launcher's cross build in the release tree included. Debug
# builds keep full paths, for the debugger.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                        -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()

# The PE linker writes the link time into the file header; nothing loads or checks it.
if(WIN32)
    add_link_options(LINKER:--no-insert-timestamp)
endif()
