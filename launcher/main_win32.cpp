// The shipped program's process entry, set by the link (cmake/SizeOptions.cmake) in place of the
// C runtime's start-up objects, which it does without. It does what they did for the launcher:
// the program's static objects made (if any), the run with the program's instance handle, and
// the process ended with the run's result after the at-exit routines, which release those
// objects. No console, no window of its own, no message loop. msvcrt.dll, whose C
// functions the launcher calls, initialises itself when it is loaded; the launcher reads neither
// the argument vector nor the environment that the start-up objects had it prepare.
#include <cstdlib>

#include "process_services.h"
#include "startup.h"

// The compiler's own static initialization (libmingw32): runs the program's constructors once,
// each of which registers its object's release with atexit.
extern "C" void __main();

// The compiler registers each static object's release here. msvcrt.dll's exit() runs what its
// _onexit took, the last first, before it ends the process: as it did behind the runtime's
// start-up objects, which define this function for a program.
extern "C" int atexit(void (*release)()) {
    return _onexit(reinterpret_cast<_onexit_t>(release)) != nullptr ? 0 : -1;
}

// Windows starts a 32-bit program with its stack aligned to 4 bytes; the compiler's code assumes
// 16, as the runtime's start-up made it.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void LauncherStart() {
    __main();
    // Start-up cuts the command tail from the process command line itself.
    std::exit(StartLauncher(ProgramInstance()));
}
