// The icon reader and the version block builder against tools nobody here wrote: icoutils'
// icotool makes and takes apart the .ico, binutils' windres compiles the same version block,
// Debian's pefile reads the version blocks of Wine's DLLs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "icon_file.h"
#include "pe_bytes.h"
#include "test_support.h"
#include "version_resource.h"

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

namespace {

// Runs a command through the shell and returns the raw status that std::system gives, so zero
// means the command exited with zero.
int Shell(const std::string& command) {
    return std::system(command.c_str());
}

// Wraps a path in single quotes so that spaces in the scratch directory survive the shell.
std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Reads the file line by line, without the newlines; a missing file yields an empty vector, which
// the callers' size checks then catch.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The one file in a directory.
fs::path OnlyFile(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    // An empty path comes back when the directory holds zero files or several, so the callers'
    // ASSERT_FALSE catches both a failed extraction and a stray extra file.
    return files.size() == 1 ? files[0] : fs::path();
}

// An .ico holding one image, as our reader described it.
Bytes SingleImageIco(const IconImage& image) {
    // The standard six-byte icon header plus one sixteen-byte directory entry; the image's own
    // bytes are appended after them.
    Bytes file(6 + 16);
    // Offset 2 holds the resource type, 1 for an icon, and offset 4 holds the image count, also 1.
    pe::Put16(file.data() + 2, 1);
    pe::Put16(file.data() + 4, 1);
    file[6] = image.width;
    file[7] = image.height;
    file[8] = image.colorCount;
    pe::Put16(file.data() + 10, image.planes);
    pe::Put16(file.data() + 12, image.bitCount);
    pe::Put32(file.data() + 14, static_cast<std::uint32_t>(image.data.size()));
    // The image starts at offset 22 = 6 + 16, right after the single directory entry.
    pe::Put32(file.data() + 18, 22);
    file.insert(file.end(), image.data.begin(), image.data.end());
    return file;
}

TEST(IconFileTools, ImagesEqualIcotoolsImageByImage) {
    ScratchDir dir;
    const fs::path ico = dir / "app.ico";
    // The script writes the multi-image icon and leaves app-256.png beside it, which the final
    // check compares with the stored large image.
    ASSERT_EQ(Shell(std::string(IVTEST_PYTHON) + " " + IVTEST_MAKE_ICONS + " " + Quoted(ico)), 0);
    std::vector<IconImage> images;
    std::string problem;
    ASSERT_TRUE(ParseIconFile(ReadFileBytes(ico), images, problem)) << problem;

    ASSERT_EQ(Shell("icotool -l " + Quoted(ico) + " > " + Quoted(dir / "list.txt")), 0);
    const std::vector<std::string> listed = Lines(dir / "list.txt");
    // The reader must return the images in file order, smallest first, so that index i lines up
    // with sizes[i] and with the tool's --index=i+1.
    const unsigned sizes[] = {16, 32, 48, 256};
    ASSERT_EQ(images.size(), 4u);
    ASSERT_EQ(listed.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const IconImage& image = images[i];
        const std::string size = std::to_string(sizes[i]);
        // The listing's indexes start at 1 and the bit depth comes from our reader, so this line
        // checks width, height and palette size against the tool and that both agree on the depth.
        EXPECT_EQ(listed[i], "--icon --index=" + std::to_string(i + 1) + " --width=" + size +
                                 " --height=" + size + " --bit-depth=" +
                                 std::to_string(image.bitCount) + " --palette-size=0");
        // icotool decodes the original's image and the image as we read it to the same PNG.
        const fs::path theirs = dir / ("theirs" + size);
        const fs::path ours = dir / ("ours" + size);
        fs::create_directory(theirs);
        fs::create_directory(ours);
        // Each image is wrapped alone in one.ico, which is overwritten on every pass, so the tool
        // decodes exactly the bytes our reader kept for that entry.
        WriteFileBytes(dir / "one.ico", SingleImageIco(image));
        ASSERT_EQ(Shell("icotool -x -i " + std::to_string(i + 1) + " -o " + Quoted(theirs) + " " +
                        Quoted(ico)),
                  0);
        ASSERT_EQ(Shell("icotool -x -o " + Quoted(ours) + " " + Quoted(dir / "one.ico")), 0);
        ASSERT_FALSE(OnlyFile(theirs).empty());
        ASSERT_FALSE(OnlyFile(ours).empty());
        // Equal PNGs mean our copy of the image data decodes the same way as the tool's own
        // extraction from the full icon.
        EXPECT_EQ(ReadFileBytes(OnlyFile(ours)), ReadFileBytes(OnlyFile(theirs)));
    }
    // The large image is the PNG file itself, stored as it was.
    EXPECT_EQ(images[3].width, 0);
    EXPECT_EQ(images[3].data, ReadFileBytes(dir / "app-256.png"));
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(pe::Get32(images[0].data.data()), 40u);  // BITMAPINFOHEADER
}

// The RT_VERSION data of a compiled .res file: records of DataSize, HeaderSize, type, name, ...
Bytes VersionFromRes(const Bytes& res) {
    // Walks the .res records from offset 0; each record starts with its 32-bit data size and
    // header size, followed by the type, which 0xFFFF marks as a numeric id.
    std::size_t at = 0;
    while (pe::InBounds(at, 12, res.size())) {
        const std::uint32_t dataSize = pe::Get32(&res[at]);
        const std::uint32_t headerSize = pe::Get32(&res[at + 4]);
        // The sum is taken in size_t, so two large 32-bit sizes can't wrap into a small span; a
        // record running past the end stops the walk.
        if (!pe::InBounds(at, std::size_t{headerSize} + dataSize, res.size())) {
            break;
        }
        // Type 16 is RT_VERSION; the data of the first such record, which follows its header, is
        // returned.
        if (pe::Get16(&res[at + 8]) == 0xFFFF && pe::Get16(&res[at + 10]) == 16) {
            return Bytes(res.begin() + static_cast<std::ptrdiff_t>(at + headerSize),
                         res.begin() + static_cast<std::ptrdiff_t>(at + headerSize + dataSize));
        }
        // Records start on four-byte boundaries: at 0, with header 32 and data 6, the next record
        // is at (38 + 3) & ~3 = 40.
        at = (at + headerSize + dataSize + 3) & ~std::size_t{3};
    }
    // When no version record is found the result is empty, and the test rejects it.
    return {};
}

TEST(VersionInfoTools, EqualsWhatWindresCompiles) {
    ScratchDir dir;
    // The text NULs make windres store and count the terminator as the version services expect.
    std::ofstream(dir / "version.rc")
        << "1 VERSIONINFO\n"
           "FILEVERSION 1,2,3,4\n"
           "PRODUCTVERSION 5,6,7,65535\n"
           "FILEFLAGSMASK 0x3F\n"
           "FILEFLAGS 0\n"
           "FILEOS 0x40004\n"
           "FILETYPE 1\n"
           "FILESUBTYPE 0\n"
           "BEGIN\n"
           "  BLOCK \"StringFileInfo\"\n"
           "  BEGIN\n"
           "    BLOCK \"040904B0\"\n"
           "    BEGIN\n"
           "      VALUE \"CompanyName\", \"Ab\\0\"\n"
           "      VALUE \"FileDescription\", \"Caf\xC3\xA9 tool\\0\"\n"
           "      VALUE \"Comments\", \"xyz\\0\"\n"
           "      VALUE \"FileVersion\", \"1.2.3.4\\0\"\n"
           "      VALUE \"ProductVersion\", \"5.6.7.65535\\0\"\n"
           "    END\n"
           "  END\n"
           "  BLOCK \"VarFileInfo\"\n"
           "  BEGIN\n"
           "    VALUE \"Translation\", 0x409, 0x4B0\n"
           "  END\n"
           "END\n";
    // Code page 65001 makes the compiler read the .rc as UTF-8, so the two bytes of é become one
    // UTF-16 unit, as in our builder's output.
    ASSERT_EQ(Shell(std::string(IVTEST_WINDRES) + " -c 65001 -O res " + Quoted(dir / "version.rc") +
                    " " + Quoted(dir / "version.res")),
              0);
    const Bytes compiled = VersionFromRes(ReadFileBytes(dir / "version.res"));
    ASSERT_FALSE(compiled.empty());

    Bytes block;
    std::string problem;
    // Only three strings are given, so for the blocks to match, the builder must add the
    // FileVersion and ProductVersion strings and the 0x409/0x4B0 translation from the quads
    // itself.
    ASSERT_TRUE(BuildVersionInfo(
        {1, 2, 3, 4}, {5, 6, 7, 65535},
        VersionStrings{
            {{"CompanyName", "Ab"}, {"FileDescription", "Caf\xC3\xA9 tool"}, {"Comments", "xyz"}}},
        block, problem))
        << problem;
    // A byte-for-byte match, covering padding, lengths and string order, not just the decoded
    // fields.
    EXPECT_EQ(block, compiled);
}

// Every version block that pefile finds in the file, as "block <offset>", "fixed <file MS>
// <file LS> <product MS> <product LS>" and one "<key> <value>" line of hex UTF-8 per string.
constexpr char PEFILE_VERSION_DUMP[] = R"(import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(
    directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE']])
for i, info in enumerate(getattr(pe, 'VS_VERSIONINFO', [])):
    print('block', info.get_file_offset())
    fixed = pe.VS_FIXEDFILEINFO[i]
    print('fixed', fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
          fixed.ProductVersionLS)
    for file_info in pe.FileInfo[i]:
        if file_info.Key == b'StringFileInfo':
            for table in file_info.StringTable:
                for key, value in table.entries.items():
                    print(key.hex(), value.hex())
)";

// Two lowercase digits per byte, high nibble first, matching Python's bytes.hex(): 'A' (0x41)
// gives "41", so keys and values compare as raw UTF-8.
std::string Hex(const std::string& text) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

TEST(VersionInfoTools, ReadsTheBlocksOfWineDllsAsPefileDoes) {
    ScratchDir dir;
    std::ofstream(dir / "dump.py") << PEFILE_VERSION_DUMP;
    const fs::path dlls[] = {
        "/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll",
        "/usr/lib/i386-linux-gnu/wine/i386-windows/version.dll",
        "/usr/lib/i386-linux-gnu/wine/i386-windows/comctl32.dll",
        "/usr/lib/i386-linux-gnu/wine/i386-windows/msi.dll",
        "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/user32.dll",
        "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/wininet.dll",
    };
    for (const fs::path& dll : dlls) {
        SCOPED_TRACE(dll.string());
        // The script prints nothing for a file that has no version block, and the size check below
        // then fails.
        ASSERT_EQ(Shell(std::string(IVTEST_PYTHON) + " " + Quoted(dir / "dump.py") + " " +
                        Quoted(dll) + " > " + Quoted(dir / "dump.txt")),
                  0);
        // The offsets the script prints are file offsets, so the whole file is read and indexed
        // directly.
        const Bytes image = ReadFileBytes(dll);
        // Our lines for each block pefile names, to compare with its own.
        std::vector<std::string> theirs = Lines(dir / "dump.txt");
        std::vector<std::string> ours;
        // Only the "block" lines drive the loop; every other line of theirs must be rebuilt in
        // ours, in the same order, for the final comparison to pass.
        for (const std::string& line : theirs) {
            if (line.rfind("block ", 0) != 0) {
                continue;
            }
            // The offset follows the six characters of "block ".
            const std::size_t offset = std::stoul(line.substr(6));
            ASSERT_LT(offset, image.size());
            VersionQuad file;
            VersionQuad product;
            VersionStrings strings;
            // The reader is given everything from the block to the end of the file, so it must
            // find the block's own length by itself.
            ASSERT_TRUE(ReadVersionInfo(image.data() + offset, image.size() - offset, file, product,
                                        strings))
                << line;
            ours.push_back(line);
            std::ostringstream fixed;
            fixed << "fixed " << file.MostSignificant() << " " << file.LeastSignificant() << " "
                  << product.MostSignificant() << " " << product.LeastSignificant();
            ours.push_back(fixed.str());
            // The strings come out in the order the reader keeps them, which must match the order
            // pefile's table gives.
            for (const auto& [key, value] : strings.entries) {
                ours.push_back(Hex(key) + " " + Hex(value));
            }
        }
        // At least three lines are required, so a dump with no blocks, where both sides are empty
        // and therefore equal, still fails.
        EXPECT_GT(ours.size(), 2u);
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
