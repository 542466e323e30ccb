#include "number_text.h"

char* PutNumber(char* out, std::uint32_t value, unsigned base, int width) {
    char digits[NUMBER_TEXT_MAX];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while ((value != 0 || count < width) && count < NUMBER_TEXT_MAX);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}
