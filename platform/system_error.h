// The error code the system gave the calling thread's last failed call: GetLastError on Windows,
// errno elsewhere. Read it right after the call that failed, before any other call changes it.
#pragma once

#include <cstdint>

std::uint32_t LastSystemError();
