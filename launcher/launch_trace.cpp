#include "launch_trace.h"

#include <cstdarg>

#include "format_text.h"
#include "process_services.h"
#include "toolset_mark.h"
#include "trace_services.h"

namespace {

// Room for two paths of 260 bytes and the words around them; a longer line is cut.
constexpr std::uint32_t LINE_SIZE = 1024;
constexpr std::uint32_t LINE_END_SIZE = 2;
constexpr std::uint32_t ERROR_TEXT_SIZE = 256;
constexpr std::uint32_t PATH_SIZE = 260;

// The toolset's mark, which ivpack list finds in a packaged program. The trace's first line takes
// its version from here, which also keeps it in the linked program.
constexpr char LAUNCHER_MARK[] = ILVARC_TOOLSET_MARK_TAG ILVARC_LAUNCHER_VERSION;

AppendFile g_file = nullptr;
std::uint64_t g_start = 0;
std::uint32_t g_processId = 0;

// One line, built on the stack: the trace allocates nothing, so that it also serves the
// out-of-memory box.
struct Line {
    char text[LINE_SIZE];
    std::uint32_t length = 0;
};

void AppendFormatted(Line& line, const char* format, va_list arguments) ILVARC_PRINTF_FORMAT(2, 0);

void AppendFormatted(Line& line, const char* format, va_list arguments) {
    const std::uint32_t room = LINE_SIZE - LINE_END_SIZE - line.length;
    // One byte more for the NUL, which lands where the line end goes: a longer text is cut.
    const std::size_t end =
        line.length + FormatTextList(line.text + line.length, room + 1, format, arguments);
    for (; line.length < end; ++line.length) {
        // Names from the payload may hold any byte; none may start a line of its own.
        if (static_cast<unsigned char>(line.text[line.length]) < 0x20) {
            line.text[line.length] = '?';
        }
    }
}

void Append(Line& line, const char* format, ...) ILVARC_PRINTF_FORMAT(2, 3);

void Append(Line& line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatted(line, format, arguments);
    va_end(arguments);
}

// "[<process> +<milliseconds> ms] <step><mark>"; the process tells apart the lines of runs
// appending to one file.
void StartLine(Line& line, const char* step, const char* mark) {
    const auto tenths = static_cast<std::uint32_t>((MonotonicMicroseconds() - g_start) / 100);
    Append(line, "[%u +%u.%u ms] %s%s", g_processId, tenths / 10, tenths % 10, step, mark);
}

void AppendSystemError(Line& line, std::uint32_t code) {
    if (code == 0) {
        return;
    }
    Append(line, ", error %u", code);
    char text[ERROR_TEXT_SIZE];
    if (SystemErrorText(code, text, ERROR_TEXT_SIZE) > 0) {
        Append(line, ": %s", text);
    }
}

// One write per line, so that the lines of runs appending together stay whole. A file that
// takes no more is given up: the run goes on without it.
void WriteLine(Line& line) {
    line.text[line.length++] = '\r';
    line.text[line.length++] = '\n';
    if (!AppendToFile(g_file, line.text, line.length)) {
        CloseLaunchTrace();
    }
}

// One step's line: the head, the text, the detail when given, then the system's error unless it
// is 0.
void WriteStep(const char* step, const char* mark, const char* format, va_list arguments,
               std::uint32_t systemError, const char* detail = nullptr) ILVARC_PRINTF_FORMAT(3, 0);

void WriteStep(const char* step, const char* mark, const char* format, va_list arguments,
               std::uint32_t systemError, const char* detail) {
    Line line;
    StartLine(line, step, mark);
    AppendFormatted(line, format, arguments);
    if (detail != nullptr) {
        Append(line, "%s", detail);
    }
    AppendSystemError(line, systemError);
    WriteLine(line);
}

}  // namespace

void OpenLaunchTrace(const char* const* runFiles, std::size_t count, bool elevated) {
    VariableText name;
    if (!ReadVariable(LAUNCH_TRACE_VARIABLE, name) ||
        (elevated && UserEnvironmentDefines(LAUNCH_TRACE_VARIABLE, name))) {
        return;
    }
    // A pipe's server learns who writes, and can never act as the run.
    g_file = OpenAppendFile(name, OPEN_SECURITY_SQOS_PRESENT | OPEN_SECURITY_IDENTIFICATION,
                            runFiles, count);
    if (g_file == nullptr) {
        return;
    }
    g_start = MonotonicMicroseconds();
    g_processId = CurrentProcessId();
    const CalendarTime now = CurrentUtcTime();
    Line line;
    StartLine(line, "start", ": ");
    Append(line, "launcher %s, %u-%02u-%02u %02u:%02u:%02u UTC",
           LAUNCHER_MARK + TOOLSET_MARK_TAG.size(), now.year, now.month, now.day, now.hour,
           now.minute, now.second);
    WriteLine(line);
}

void CloseLaunchTrace() {
    if (g_file != nullptr) {
        CloseAppendFile(g_file);
        g_file = nullptr;
    }
}

void Trace(const char* step, const char* format, ...) {
    if (g_file == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    WriteStep(step, ": ", format, arguments, 0);
    va_end(arguments);
}

void TraceFailure(std::uint32_t systemError, const char* step, const char* format, ...) {
    if (g_file == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    WriteStep(step, " FAILED: ", format, arguments, systemError);
    va_end(arguments);
}

void TraceFailureWithDetail(std::uint32_t systemError, const char* step, const char* format,
                            va_list arguments, const char* detailFormat, ...) {
    if (g_file == nullptr) {
        return;
    }
    char detail[LINE_SIZE];
    va_list detailArguments;
    va_start(detailArguments, detailFormat);
    FormatTextList(detail, LINE_SIZE, detailFormat, detailArguments);
    va_end(detailArguments);
    WriteStep(step, " FAILED: ", format, arguments, systemError, detail);
}

void TraceLibraryFile(const char* step, void* library) {
    if (g_file == nullptr) {
        return;
    }
    char path[PATH_SIZE];
    const std::uint32_t length = QueryModuleFileName(library, path, PATH_SIZE);
    Trace(step, "from %s", length > 0 && length < PATH_SIZE ? path : "an unknown file");
}
