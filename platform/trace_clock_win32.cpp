// The launch trace's clock, calendar time and process id, and the system's text for an error
// code (which the manifest check shows too).
#include <windows.h>

#include "trace_services.h"

namespace {

constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;

}  // namespace

std::uint64_t MonotonicMicroseconds() {
    // The tick count moves in steps of 10 to 16 ms, longer than most steps of a start.
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    if (frequency.QuadPart <= 0 || counter.QuadPart < 0) {
        return 0;
    }
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the rest apart: the counter times a million would overflow after weeks.
    return ticks / perSecond * MICROSECONDS_PER_SECOND +
           ticks % perSecond * MICROSECONDS_PER_SECOND / perSecond;
}

CalendarTime CurrentUtcTime() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::uint32_t CurrentProcessId() {
    return GetCurrentProcessId();
}

std::uint32_t SystemErrorText(std::uint32_t code, char* buffer, std::uint32_t size) {
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, code, 0, buffer, size, nullptr);
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                          buffer[length - 1] == ' ')) {
        --length;
    }
    if (size > 0) {
        buffer[length < size ? length : size - 1] = '\0';
    }
    return length;
}
