/*
 * Gives GetLastError as the code of the thread's last failed call.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_error.h"

std::uint32_t LastSystemError() {
    return GetLastError();
}
