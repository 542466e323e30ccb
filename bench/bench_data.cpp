/*
 * Builds reproducible benchmark inputs and reads or writes whole files. MakeInput calls the text
 * or binary generator, which seeds the local xorshift generator from a fixed value on each call
 * and may run past the requested size. MakeInput then trims the result to that size, so a smaller
 * size yields a prefix of a larger one. Writes go to a temporary name that is renamed into place.
 */
#include "bench_data.h"

#include <cstdio>
#include <memory>

namespace {

// xorshift64*: fast, and the same sequence everywhere.
struct Random {
    std::uint64_t state;
    // A state of zero stays zero forever, so the seeds used here are nonzero.
    std::uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    std::uint32_t Below(std::uint32_t bound) {
        // Uses the high 32 bits of the output, reduced modulo bound, giving 0 to bound-1.
        return static_cast<std::uint32_t>((Next() >> 32) % bound);
    }
};

// Words from syllables, drawn with a skew towards the first ones as in natural language, in
// sentences and lines of prose: about what deflate sees in script sources.
void MakeText(std::vector<std::uint8_t>& out, std::size_t size) {
    static const char* const syllables[] = {
        "a",  "an", "ar", "be", "ca", "de", "di", "e",  "el", "en", "er", "es", "fa", "ge",
        "i",  "in", "is", "ka", "la", "le", "li", "lo", "ma", "me", "mi", "mo", "na", "ne",
        "no", "o",  "on", "or", "pa", "pe", "ra", "re", "ri", "ro", "sa", "se", "si", "so",
        "ta", "te", "ti", "to", "tu", "u",  "un", "ur", "va", "ve", "vi", "za"};
    // The syllable count is taken from the array, so syllables can be added without changing it.
    constexpr std::uint32_t SYLLABLES = sizeof syllables / sizeof syllables[0];
    Random random{0x1A2B3C4D5E6F7081ull};
    std::vector<std::string> words(4096);
    for (std::string& word : words) {
        // Each of the 4096 words has 1 to 4 syllables.
        const std::uint32_t count = 1 + random.Below(4);
        for (std::uint32_t i = 0; i < count; ++i) {
            word += syllables[random.Below(SYLLABLES)];
        }
    }
    const auto wordCount = static_cast<std::uint32_t>(words.size());
    std::size_t lineLength = 0;
    bool sentenceStart = true;
    // Stops after the word that reaches size, so it overshoots by at most one word and a
    // separator.
    while (out.size() < size) {
        // The product of two uniform draws favours small indices.
        const std::uint32_t index = static_cast<std::uint32_t>(
            (std::uint64_t{random.Below(wordCount)} * random.Below(wordCount)) / wordCount);
        // With 4096 words, draws of 2048 and 1024 give 2048*1024/4096 = 512; the result stays
        // below wordCount because one draw does.
        std::string word = words[index];
        if (sentenceStart) {
            // Changes only the copy, so the table stays lower case; every syllable starts with
            // a-z, so this lands on A-Z.
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
            sentenceStart = false;
        }
        // About one word in 16 ends a sentence and one in 16 takes a comma.
        const std::uint32_t mark = random.Below(16);
        if (mark == 0) {
            word += '.';
            sentenceStart = true;
        } else if (mark == 1) {
            word += ',';
        }
        // A word that would pass column 76 starts a new line instead of taking a space; the first
        // word on a line takes no space.
        if (lineLength + word.size() > 76) {
            out.push_back('\n');
            lineLength = 0;
        } else if (lineLength != 0) {
            out.push_back(' ');
            ++lineLength;
        }
        out.insert(out.end(), word.begin(), word.end());
        lineLength += word.size();
    }
}

// Blocks of the kinds an engine library or compiled code holds: noise (packed or encrypted
// data), tables of 32-bit values, code-like bytes from a small alphabet, and sparse zeros.
void MakeBinary(std::vector<std::uint8_t>& out, std::size_t size) {
    Random random{0x0F1E2D3C4B5A6978ull};
    constexpr std::size_t BLOCK = 4096;
    // Persists across blocks and only grows, by 4 to 32 in steps of 4, so table blocks read as
    // ascending addresses.
    std::uint32_t tableValue = 0x00401000u;
    while (out.size() < size) {
        // Every kind writes exactly 4096 bytes per block, in steps of 8, 4 or 1.
        const std::uint32_t kind = random.Below(4);
        for (std::size_t i = 0; i < BLOCK;) {
            if (kind == 0) {
                const std::uint64_t value = random.Next();
                for (int b = 0; b < 8; ++b, ++i) {
                    out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
                }
            } else if (kind == 1) {
                tableValue += 4 + 4 * random.Below(8);
                for (int b = 0; b < 4; ++b, ++i) {
                    out.push_back(static_cast<std::uint8_t>(tableValue >> (8 * b)));
                }
            } else if (kind == 2) {
                static const std::uint8_t opcodes[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08,
                                                       0x83, 0xEC, 0x10, 0xC3, 0xE8, 0x00,
                                                       0xFF, 0x74, 0x75, 0x5D};
                // Three bytes in four come from the 16 opcodes and one in four is random.
                out.push_back(random.Below(4) == 0 ? static_cast<std::uint8_t>(random.Next())
                                                   : opcodes[random.Below(16)]);
                ++i;
            } else {
                // About one byte in 32 is random and the rest are zero.
                out.push_back(random.Below(32) == 0 ? static_cast<std::uint8_t>(random.Next()) : 0);
                ++i;
            }
        }
    }
}

}  // namespace

std::optional<InputKind> ParseInputKind(const std::string& name) {
    if (name == "text") {
        return InputKind::Text;
    }
    if (name == "binary") {
        return InputKind::Binary;
    }
    return std::nullopt;
}

const char* InputKindName(InputKind kind) {
    return kind == InputKind::Text ? "text" : "binary";
}

std::vector<std::uint8_t> MakeInput(InputKind kind, std::size_t size) {
    std::vector<std::uint8_t> out;
    // Both generators overshoot size by less than 4096 bytes, so this reservation avoids any
    // reallocation.
    out.reserve(size + 4096);
    if (kind == InputKind::Text) {
        MakeText(out, size);
    } else {
        MakeBinary(out, size);
    }
    out.resize(size);
    return out;
}

bool WriteFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temp = path + ".part";
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose is evaluated first, so the file is always closed. The rename happens only after a
    // complete write and a successful close, and otherwise the temporary file is removed.
    if (std::fclose(file) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool ReadFileWhole(const std::string& path, std::vector<std::uint8_t>& bytes) {
    // The deleter closes the file on every return path.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                            &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return false;
    }
    const long size = std::ftell(file.get());
    // A negative ftell means the size could not be determined.
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    // An empty file reads as success with no bytes; a short read returns false even though bytes
    // has already been resized.
    return std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}
