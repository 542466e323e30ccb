/*
 * Helpers shared by the ivpack subcommands: stderr messages, whole-file reads bounded by the
 * package size limit, output checks and atomic replacement, UTC time text, PE version lookup, name
 * checks, and escaping of package text. WriteFileAtomically calls OutputProblem before anything
 * else, so an existing path that is no regular file is never replaced. JsonString and
 * PrintableText walk text one character at a time through CharacterLength, which decides at each
 * step whether the bytes pass through or are escaped; they differ only in which characters they
 * escape and how.
 */
#include "pack_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ascii.h"
#include "file_status.h"
#include "path.h"
#include "payload_writer.h"
#include "pe_image.h"
#include "pe_version.h"
#include "script_name.h"

namespace ivpack {

std::string BaseName(const std::string& path) {
    // Either separator counts, whatever the host: "a/b\\c.exe" gives "c.exe", and a path ending in
    // a separator gives an empty string.
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

void Refuse(const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "ivpack: %s: %s\n", file.c_str(), problem.c_str());
}

void Warn(const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "ivpack: warning: %s: %s\n", file.c_str(), problem.c_str());
}

std::optional<Bytes> ReadWholeFile(const std::string& path, std::string& problem,
                                   const std::string& what) {
    // These let each message name the file's role: with what "the launcher", an open failure reads
    // "cannot read the launcher".
    const std::string subject = what.empty() ? std::string() : what + " ";
    const std::string unreadable = what.empty() ? "cannot read" : "cannot read " + what;
    std::uint64_t size = 0;
    bool regular = true;
    // The deleter closes the file on every return below, including the early refusals.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        OpenRegularFile(path.c_str(), size, regular), &std::fclose);
    if (!file) {
        // OpenRegularFile clears regular when the path exists but is a device, FIFO, socket or
        // directory, so that case gets its own message.
        problem = regular ? unreadable : subject + NOT_A_REGULAR_FILE;
        return std::nullopt;
    }
    // A larger input could never be packed, and an endless one would be read until memory ran
    // out.
    if (size >= PACKAGE_SIZE_LIMIT) {
        problem = subject + "is too large: 2 GiB or more";
        return std::nullopt;
    }
    // Only reached with size below the limit, so the buffer is allocated at its full size before
    // anything is read.
    Bytes bytes(static_cast<std::size_t>(size));
    // A file that shrank meanwhile reads short; one that grew is cut at the size checked.
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        problem = unreadable;
        return std::nullopt;
    }
    return bytes;
}

std::string OutputProblem(const std::string& path) {
    switch (KindOfPath(path.c_str())) {
        case PathKind::Missing:
        case PathKind::RegularFile:
            return {};
        case PathKind::Other:
            return std::string(NOT_A_REGULAR_FILE) + ": nothing written";
        case PathKind::NoFolder:
            return "its folder does not exist: nothing written";
        case PathKind::Unknown:
            break;
    }
    return "cannot tell what it is: nothing written";
}

bool WriteFileAtomically(const std::string& path, const Bytes& bytes, std::string& problem) {
    problem = OutputProblem(path);
    if (!problem.empty()) {
        return false;
    }
    std::string tempPath;
    // The temporary file is created in path's own directory, so the final move replaces path
    // within that directory.
    std::FILE* file = CreateTempFileIn(DirectoryPrefix(path), tempPath);
    if (file == nullptr) {
        problem = "cannot create a file in its directory";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose is checked as well as fwrite, because buffered data may fail to reach the disk only
    // when the file is closed.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // On any failure the temporary file is removed and path is left as it was.
        RemoveFile(tempPath.c_str());
        problem = "cannot write (disk full?)";
        return false;
    }
    if (!MoveFileOver(tempPath.c_str(), path.c_str())) {
        RemoveFile(tempPath.c_str());
        problem = "cannot replace the file";
        return false;
    }
    return true;
}

std::string UtcTimeText(std::uint32_t seconds) {
    using namespace std::chrono;
    // floor to days gives the date, and the remainder the time of day: 86399 gives
    // 1970-01-01T23:59:59Z, 86400 gives 1970-01-02T00:00:00Z.
    const sys_seconds time{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    // A 32-bit count of seconds stays within year 2106, so the 20 characters and NUL fit in 32
    // bytes.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<VersionQuad> PeFileVersion(const Bytes& data, bool* hasVersion) {
    // Data that is no PE image gives nothing, which callers keep apart from a PE image without a
    // version resource.
    if (!PeRawEnd(data.data(), data.size())) {
        return std::nullopt;
    }
    VersionQuad version;
    const bool found = ReadPeFileVersion(data.data(), data.size(), version);
    if (hasVersion != nullptr) {
        *hasVersion = found;
    }
    return found ? version : VersionQuad{};
}

std::string NameProblem(std::string_view name, std::size_t fieldSize) {
    if (name.empty() || name == "." || name == "..") {
        return "is not a file name";
    }
    // The name must leave at least one byte of its field spare: a fieldSize of 32 allows up to 31
    // bytes.
    if (name.size() >= fieldSize) {
        return "is longer than " + std::to_string(fieldSize - 1) + " bytes";
    }
    // The explicit length 4 puts the NUL byte in the set; a plain literal would end the set before
    // it.
    if (name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) {
        return "holds a path separator";
    }
    return {};
}

std::string ScriptNameProblem(std::string_view name) {
    if (name.size() > SCRIPT_NAME_LIMIT) {
        return "is longer than " + std::to_string(SCRIPT_NAME_LIMIT) +
               " bytes, too long for the path of the script's file in many temp folders";
    }
    const ScriptNameFault fault = CheckScriptName(name, PACKER_DIRECTORY_ALLOWANCE);
    return fault == ScriptNameFault::None ? std::string() : ScriptNameFaultText(fault);
}

namespace {

// The length of the character that starts text, or 0 for a byte that must be escaped: in a
// byte string every byte from 0x7F on; in UTF-8 whatever does not start a valid character
// (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF).
std::size_t CharacterLength(std::string_view text, TextKind kind) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    // An ASCII byte is one character, but DEL in a byte string returns 0 so that it is escaped.
    if (lead < 0x80) {
        return kind == TextKind::AnsiBytes && lead == 0x7F ? 0 : 1;
    }
    // In a byte string every byte from 0x80 on is escaped, since its meaning depends on the code
    // page.
    if (kind == TextKind::AnsiBytes) {
        return 0;
    }
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // 0xC0 and 0xC1 are left out as leads because they could only start an overlong two-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 the second byte must be at least 0xA0 (no overlong form); after 0xED at most
        // 0x9F (no surrogate).
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 the second byte must be at least 0x90 (no overlong form); after 0xF4 at most
        // 0x8F (nothing above U+10FFFF).
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    // The size is checked before byte(1) is read, so a sequence cut off at the end of text returns
    // 0.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// U+0080 to U+009F: C1 controls, which some terminals act on as they do on ESC.
bool IsC1Control(std::string_view character) {
    // In UTF-8 the C1 range U+0080 to U+009F is exactly 0xC2 followed by 0x80 to 0x9F.
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) < 0xA0;
}

// A byte escaped as the prefix ("\\u00" in JSON, "\\x" for the terminal) and two hex digits.
std::string EscapedByte(const char* prefix, unsigned char value) {
    // For example prefix "\\x" and value 0x9B give "\x9b".
    return std::string(prefix) + LowerHexDigit(unsigned{value} >> 4) + LowerHexDigit(value);
}

}  // namespace

std::string JsonString(std::string_view text, TextKind kind) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // A length of 0 still advances by one byte, which is then escaped alone, so the loop
        // always moves forward.
        const std::size_t length = CharacterLength(text.substr(i), kind);
        const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
        const auto byte = static_cast<unsigned char>(character[0]);
        if (character == "\"" || character == "\\") {
            out += '\\';
            out += character;
        } else if (length == 0 || byte < 0x20) {
            out += EscapedByte("\\u00", byte);
        } else if (IsC1Control(character)) {
            out += EscapedByte("\\u00", static_cast<unsigned char>(character[1]));
        } else {
            out += character;
        }
        i += character.size();
    }
    return out + "\"";
}

std::string PrintableText(std::string_view text, TextKind kind) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = CharacterLength(text.substr(i), kind);
        const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
        const auto byte = static_cast<unsigned char>(character[0]);
        // Doubling backslashes keeps a literal backslash in a name from reading like one of the
        // \xHH escapes added below.
        if (character == "\\") {
            out += "\\\\";
        } else if (length == 0 || byte < 0x20 || byte == 0x7F || IsC1Control(character)) {
            // Each byte of the character is escaped separately: the C1 character 0xC2 0x9B gives
            // \xc2\x9b.
            for (const char c : character) {
                out += EscapedByte("\\x", static_cast<unsigned char>(c));
            }
        } else {
            out += character;
        }
        i += character.size();
    }
    return out;
}

}  // namespace ivpack
