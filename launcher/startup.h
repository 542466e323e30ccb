#pragma once

#include <cstdint>

// Learns the launch's setup (the command tail, the three paths and whether the run is elevated;
// launcher.h), opens the trace, runs the launch sequence with the setup and closes the trace;
// the result is the process exit code.
std::int32_t StartLauncher(void* instance);
