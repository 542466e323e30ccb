// The CRC-32 that every build ships, both ways it computes (folding where the processor has
// carry-less multiplication, and the tables), against zlib's crc32.
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "test_support.h"

namespace {

using testing_support::Bytes;

using Update = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

struct Way {
    const char* name;
    Update update;
    bool folds;
};

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

const Way WAYS[] = {
    {"UpdateCrc32", UpdateCrc32, true},
    {"tables", UpdateCrc32ByTable, false},
};

std::uint32_t ZlibCrc(const std::uint8_t* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(length)));
}

class Crc32Test : public testing::TestWithParam<Way> {
  protected:
    void SetUp() override {
        if (GetParam().folds && !Crc32Folds()) {
            GTEST_SKIP() << "no carry-less multiplication here: UpdateCrc32 is the tables";
        }
    }

    std::uint32_t Update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
        return GetParam().update(crc, bytes, length);
    }
};

// Every length across the steps of both ways (8 bytes; 16-byte blocks, four at a time) at every
// offset into a 16-byte alignment, then random lengths up to a few KiB, then large ones.
TEST_P(Crc32Test, AgreesWithZlib) {
    const Bytes content = testing_support::RandomContent(std::size_t{3} << 20, 31);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
            const std::uint8_t* bytes = content.data() + offset;
            ASSERT_EQ(Update(0, bytes, length), ZlibCrc(bytes, length));
        }
    }
    std::mt19937 random(34);
    for (int i = 0; i < 2000; ++i) {
        const std::size_t offset = random() % 16;
        const std::size_t length = random() % 5000;
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
        const std::uint8_t* bytes = content.data() + offset;
        ASSERT_EQ(Update(0, bytes, length), ZlibCrc(bytes, length));
    }
    for (const std::size_t length : {std::size_t{1} << 20, (std::size_t{3} << 20) - 13}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Update(0, content.data() + content.size() - length, length),
                  ZlibCrc(content.data() + content.size() - length, length));
    }
    EXPECT_EQ(Update(0, nullptr, 0), 0u);
    EXPECT_EQ(Update(0x12345678, nullptr, 0), 0x12345678u);
}

// A CRC carried from one piece to the next, split anywhere, gives the whole's.
TEST_P(Crc32Test, CarriesAcrossPieces) {
    const Bytes content = testing_support::RandomContent(70000, 31);
    const std::uint32_t whole = ZlibCrc(content.data(), content.size());
    std::uint32_t carried = 0;
    for (std::size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 + 1) {
        carried = Update(carried, content.data() + at, std::min(piece, content.size() - at));
    }
    EXPECT_EQ(carried, whole);

    std::mt19937 random(31);
    for (int i = 0; i < 500; ++i) {
        const std::size_t length = random() % 3000;
        const std::size_t split = random() % (length + 1);
        SCOPED_TRACE(std::to_string(split) + " then " + std::to_string(length - split));
        const std::uint8_t* bytes = content.data() + random() % 16;
        ASSERT_EQ(Update(Update(0, bytes, split), bytes + split, length - split),
                  ZlibCrc(bytes, length));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Crc32Test, testing::ValuesIn(WAYS),
                         [](const testing::TestParamInfo<Way>& way) {
                             return std::string(way.param.name);
                         });

}  // namespace
