// The launcher's numbers as text: the trace's %u, %02u and %X, the engine cache's folder names.
#include "number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(NumberText, BasesWidthsAndLimits) {
    struct Case {
        std::uint32_t value;
        unsigned base;
        int width;
        const char* text;
    };
    const Case cases[] = {
        {0, 10, 1, "0"},
        {0, 16, 8, "00000000"},
        {7, 10, 2, "07"},
        {59, 10, 2, "59"},
        {123, 10, 2, "123"},  // a width is a minimum
        {4294967295u, 10, 1, "4294967295"},
        {0xFFFFFFFF, 16, 1, "FFFFFFFF"},
        {0xABCDEF, 16, 8, "00ABCDEF"},
        {0xFFFFFFFF, 2, 1, "11111111111111111111111111111111"},
        {1, 10, 40, "00000000000000000000000000000001"},  // held to NUMBER_TEXT_MAX
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[NUMBER_TEXT_MAX + 8];
        const char* end = PutNumber(buffer, c.value, c.base, c.width);
        const char* start = buffer;
        EXPECT_EQ(std::string(start, end), c.text);
    }
}

}  // namespace
