# cmake -DFILE=PATH -DLIMIT=BYTES -DOBJDUMP=PROGRAM -P CheckLauncherFile.cmake: fails when the
# shipped launcher is larger than the limit, or has a section that only the C runtime's start-up
# objects bring (.CRT, .tls) or that nothing reads without them (.eh_frame): see
# cmake/SizeOptions.cmake.
cmake_minimum_required(VERSION 3.25)

file(SIZE ${FILE} size)
message(STATUS "${FILE}: ${size} bytes, limit ${LIMIT}")
if(size GREATER LIMIT)
    message(FATAL_ERROR "${FILE} is ${size} bytes, over the limit of ${LIMIT}")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${FILE} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${OBJDUMP} cannot read ${FILE}")
endif()
# "  3 .eh_fram      00000908  0040f000 ...": a PE section's name holds at most 8 bytes.
string(REGEX MATCHALL "\n *[0-9]+ [^ \n]+" rows "${table}")
set(names)
foreach(row IN LISTS rows)
    string(REGEX REPLACE "\n *[0-9]+ " "" name "${row}")
    list(APPEND names ${name})
endforeach()
message(STATUS "sections: ${names}")
set(found)
foreach(unwanted .CRT .tls .eh_frame)
    string(SUBSTRING ${unwanted} 0 8 stored)
    if(stored IN_LIST names)
        list(APPEND found ${unwanted})
    endif()
endforeach()
if(found)
    message(FATAL_ERROR "${FILE} has sections it must not have: ${found}")
endif()
