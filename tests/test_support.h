// Small helpers shared by the tests: scratch directories, file bytes, generated content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temp directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    explicit ScratchDir(const std::filesystem::path& base);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::filesystem::path& path);

// The names of the entries directly in dir, which must exist.
std::set<std::string> EntryNames(const std::filesystem::path& dir);

// Whether the test runs under Wine, whose runner (wine-run.sh) exports WINELOADER: Wine on a Unix
// file system keeps no creation time and shows every file marked for archiving.
bool UnderWine();

// Where the parts of a well-formed package lie, as offsets into its bytes: each record's header,
// its segment and the segment's tail (CRC-32 and size), in the records' order, and the trailer.
struct PackageLayout {
    std::vector<std::size_t> records;
    std::vector<std::size_t> segments;
    std::vector<std::size_t> tails;
    std::size_t trailer = 0;
};
PackageLayout LayoutOf(const Bytes& package);

// The script name in a package's header block, as a writer other than ivpack could set it.
void SetScriptName(const std::filesystem::path& package, const std::string& name);

// A file's modification time in seconds since 1970, asked of the system directly: the standard
// library's clock wraps at 2^31 seconds on 32-bit Windows.
std::int64_t LastWriteSeconds(const std::filesystem::path& path);

// Deterministic content: compressible words, or bytes that do not compress.
Bytes TextContent(std::size_t size, std::uint32_t seed = 1);
Bytes RandomContent(std::size_t size, std::uint32_t seed = 1);

// Raw deflate data straight from zlib, with the given parameters.
Bytes RawDeflate(const Bytes& content, int level, int strategy, int memLevel = 8);

// A segment assembled around deflate data: prefix (stored length, size), data, tail.
Bytes AssembleSegment(const Bytes& deflateData, std::uint32_t crc, std::uint32_t size);
std::uint32_t Crc32(const Bytes& content);

// Sets the four bytes at offset so that the CRC-32 of bytes is crc: other bytes that any check
// of the CRC alone takes for the ones it was computed over.
void ForgeCrc32(Bytes& bytes, std::size_t offset, std::uint32_t crc);

// A small PE image as a linker lays one out: headers, then one section of rawSize bytes at file
// offset 0x200. PE32, or PE32+ for a 64-bit image; 16 data directories, all empty.
Bytes MinimalPeImage(bool pe32Plus = false, std::uint32_t rawSize = 0x200);

// Signs a file the way signing tools lay one out: zero padding to a multiple of 8, then a
// WIN_CERTIFICATE of tableSize bytes named by data directory 4. Returns the padding's length.
std::size_t AppendCertificateTable(Bytes& image, std::uint32_t tableSize = 0x300);

// Where a PE image's data directory entry lies: its file offset.
std::size_t DataDirectoryOffset(const Bytes& image, unsigned index);

}  // namespace testing_support
