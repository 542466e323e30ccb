# Renders the manual page as plain text with Windows line ends, for the Windows zip: groff's ASCII
# device, without the overstriking that shows bold and underline on a terminal.
# usage: cmake -DGROFF=... -DPAGE=ivpack.1 -DOUT=ivpack.txt -P ManualText.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${PAGE}: ${failed} ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
