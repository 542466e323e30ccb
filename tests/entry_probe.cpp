// Linked as the shipped launcher is (ilvarc_add_launcher), with this StartLauncher in place of
// start-up's, to show what the program's own entry (launcher/main_win32.cpp) does around a run.
// It notes in a file when its static object is made, when the run starts (with the program's
// instance handle), when the new-handler is called and when the object is released. Its command
// tail is the way the run ends, a blank, then the file: "return:N" returns N, "exit:N" calls
// std::exit(N) inside the run, as start-up's new-handler does, and "out-of-memory" asks for more
// memory than there is.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "command_tail.h"
#include "process_services.h"
#include "startup.h"

namespace {

std::string Tail() {
    return CutCommandTail(ProcessCommandLine(), IsAnsiLeadByte);
}

void Note(const char* what) {
    const std::string tail = Tail();
    const std::size_t blank = tail.find(' ');
    std::FILE* file = blank == std::string::npos ? nullptr : std::fopen(&tail[blank + 1], "a");
    if (file != nullptr) {
        std::fputs(what, file);
        std::fputs("\n", file);
        std::fclose(file);
    }
}

// Made by the program's static initialization, released by its at-exit routines.
struct Witness {
    Witness() { Note("made"); }
    ~Witness() { Note("released"); }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
};
Witness g_witness;

// More than any process can have, unknown to the compiler.
volatile std::size_t g_tooMuch = static_cast<std::size_t>(-1) / 2;

}  // namespace

std::int32_t StartLauncher(void* instance) {
    Note(instance == GetModuleHandleW(nullptr) ? "run" : "run, not given its instance handle");
    const std::string tail = Tail();
    const auto value = [&tail](const char* way) {
        return static_cast<int>(std::strtol(tail.c_str() + std::strlen(way), nullptr, 10));
    };
    if (tail.rfind("exit:", 0) == 0) {
        std::exit(value("exit:"));
    }
    if (tail.rfind("out-of-memory", 0) == 0) {
        std::set_new_handler([] {
            Note("new-handler");
            std::exit(-1);
        });
        static_cast<void>(::operator new(g_tooMuch));
        Note("allocated");
    }
    return value("return:");
}
