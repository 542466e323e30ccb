# Read by cpack as it runs: packages made from the same sources are the same bytes.

# Every time stamp in the packages is SOURCE_DATE_EPOCH; when it is not set, the time of the
# commit the sources are at.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CPACK_ILVARC_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE ilvarc_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE ilvarc_git_failed ERROR_QUIET)
    if(ilvarc_git_failed EQUAL 0 AND ilvarc_commit_time MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} ${ilvarc_commit_time})
    endif()
endif()
# A zip stores local time: the same for every builder.
set(ENV{TZ} UTC0)
