// Every cut and every single-bit flip of a small package: each extraction either succeeds with
// the exact bytes or fails with its destination as it was and nothing left beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "path.h"
#include "payload_format.h"
#include "payload_reader.h"
#include "payload_writer.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

constexpr int HEADER_SIZE = static_cast<int>(PAYLOAD_HEADER_SIZE);
const Bytes SENTINEL = {'o', 'l', 'd', ' ', 's', 'c', 'r', 'i', 'p', 't'};

class PayloadDamage : public ::testing::Test {
  protected:
    void SetUp() override {
        Bytes launcher(64, 0x4C);
        launcher[0] = 'M';
        launcher[1] = 'Z';
        PayloadHeader header;
        header.engineVersion = {3, 2, 0, 1};
        SetFieldText(header.scriptName.data(), header.scriptName.size(), "RUN.COD");
        // A third record first, so that cuts and flips also land in a record that is skipped.
        const std::vector<PayloadRecord> records = {
            {"NOTES.TXT", 1000000001, testing_support::TextContent(150, 3)},
            {"SCRIPT.COD", 1000000002, script_},
            {"IVENGINE.DLL", 1000000003, engine_},
        };
        package_ = BuildPackage(launcher, header, records).value();
        payloadStart_ = launcher.size();
        fs::create_directory(engineDir_);
    }

    struct Outcome {
        bool sound = false;  // no check failed
        bool script = false;
        bool engine = false;
    };

    // Extracts both records from bytes and checks what each extraction left.
    Outcome Extract(const Bytes& bytes) {
        WriteFileBytes(container_, bytes);
        WriteFileBytes(scriptPath_, SENTINEL);
        std::uint8_t header[PAYLOAD_HEADER_SIZE];

        // One open file for both, as in a run.
        PayloadFile payload;
        const bool opened = CheckPayload(payload, container_.string().c_str(), PAYLOAD_MAGIC,
                                         header, HEADER_SIZE) != 0;
        const bool script =
            opened && ExtractRecord(payload, "SCRIPT.COD", scriptPath_.string().c_str()) != 0;
        EXPECT_EQ(ReadFileBytes(scriptPath_), script ? script_ : SENTINEL);
        EXPECT_EQ(testing_support::EntryNames(dir_.path()).size(), 3u)
            << "a temporary file was left";

        const std::string engineDestination = engineDir_.string() + PATH_SEPARATOR;
        const bool engine =
            opened && ExtractRecord(payload, "IVENGINE.DLL", engineDestination.c_str()) != 0;
        EXPECT_EQ(testing_support::EntryNames(engineDir_).size(), engine ? 1u : 0u);
        for (const auto& entry : fs::directory_iterator(engineDir_)) {
            EXPECT_EQ(ReadFileBytes(entry.path()), engine_);
            fs::remove(entry.path());
        }
        return {!::testing::Test::HasFailure(), script, engine};
    }

    const Bytes script_ = testing_support::TextContent(300, 1);
    const Bytes engine_ = testing_support::RandomContent(400, 2);
    Bytes package_;
    std::size_t payloadStart_ = 0;
    testing_support::ScratchDir dir_;
    const fs::path container_ = dir_ / "package.exe";
    const fs::path scriptPath_ = dir_ / "RUN.COD";
    const fs::path engineDir_ = dir_ / "system";
};

TEST_F(PayloadDamage, IntactPackageExtractsBothRecords) {
    const Outcome outcome = Extract(package_);
    EXPECT_TRUE(outcome.sound);
    EXPECT_TRUE(outcome.script);
    EXPECT_TRUE(outcome.engine);
}

TEST_F(PayloadDamage, EveryCutFailsCleanly) {
    // A cut file has no trailer where one is looked for: nothing may be extracted.
    for (std::size_t length = 0; length < package_.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(package_.size()));
        const Bytes cut(package_.begin(), package_.begin() + static_cast<std::ptrdiff_t>(length));
        const Outcome outcome = Extract(cut);
        ASSERT_TRUE(outcome.sound);
        ASSERT_FALSE(outcome.script);
        ASSERT_FALSE(outcome.engine);
    }
}

TEST_F(PayloadDamage, EveryBitFlipInThePayloadGivesExactBytesOrACleanFailure) {
    std::size_t scriptSurvived = 0;
    for (std::size_t at = payloadStart_; at < package_.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
            Bytes flipped = package_;
            flipped[at] = static_cast<std::uint8_t>(flipped[at] ^ (1u << bit));
            const Outcome outcome = Extract(flipped);
            ASSERT_TRUE(outcome.sound);
            scriptSurvived += outcome.script ? 1u : 0u;
        }
    }
    // Flips in the header block, the time stamps and the skipped record leave the script
    // readable; if none did, the flips would prove nothing about success.
    EXPECT_GT(scriptSurvived, 0u);
}

}  // namespace
