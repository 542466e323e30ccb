option(ILVARC_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
if(ILVARC_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# Coverage for libFuzzer on everything; only the fuzz targets link its driver.
option(ILVARC_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(ILVARC_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()
