#pragma once

#include <cstdint>

// Learns the command tail, the three paths and whether the run is elevated, which launcher.h
// hands over, opens the trace, runs the launch sequence and closes the trace; the result is the
// process exit code.
std::int32_t StartLauncher(void* instance);
