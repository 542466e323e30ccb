#include "pack_common.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "path.h"
#include "pe_image.h"
#include "pe_version.h"

namespace ivpack {

void Refuse(const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "ivpack: %s: %s\n", file.c_str(), problem.c_str());
}

void Warn(const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "ivpack: warning: %s: %s\n", file.c_str(), problem.c_str());
}

std::optional<Bytes> ReadWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                            &std::fclose);
    if (!file) {
        return std::nullopt;
    }
    Bytes bytes;
    std::uint8_t buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (std::ferror(file.get()) != 0) {
        return std::nullopt;
    }
    return bytes;
}

bool WriteFileAtomically(const std::string& path, const Bytes& bytes, std::string& problem) {
    std::string tempPath;
    std::FILE* file = CreateTempFileIn(DirectoryPrefix(path), tempPath);
    if (file == nullptr) {
        problem = "cannot create a file in its directory";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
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

std::string FormatVersion(const EngineVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.third) +
           "." + std::to_string(v.fourth);
}

std::optional<EngineVersion> ParseVersion(std::string_view text) {
    std::uint16_t parts[4] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        const auto [next, error] = std::from_chars(p, end, parts[i]);
        if (error != std::errc() || next == p) {
            return std::nullopt;
        }
        p = next;
        if (i < 3) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
    }
    if (p != end) {
        return std::nullopt;
    }
    return EngineVersion{parts[0], parts[1], parts[2], parts[3]};
}

std::optional<EngineVersion> PeFileVersion(const Bytes& data) {
    if (!PeRawEnd(data.data(), data.size())) {
        return std::nullopt;
    }
    std::uint32_t ms = 0;
    std::uint32_t ls = 0;
    if (!ReadPeFileVersion(data.data(), data.size(), ms, ls)) {
        return EngineVersion{};
    }
    return EngineVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms),
                         static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls)};
}

std::string NameProblem(std::string_view name, std::size_t fieldSize) {
    if (name.empty() || name == "." || name == "..") {
        return "is not a file name";
    }
    if (name.size() >= fieldSize) {
        return "is longer than " + std::to_string(fieldSize - 1) + " bytes";
    }
    if (name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) {
        return "holds a path separator";
    }
    return {};
}

std::string JsonString(std::string_view text, TextKind kind) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || (kind == TextKind::AnsiBytes && byte >= 0x7F)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace ivpack
