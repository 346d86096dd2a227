#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/FileBytes.h"
#include "tests/support/TempDirectory.h"

namespace fs = std::filesystem;
using namespace veltrane::sys;

namespace {

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Bytes that differ at every offset within a cycle, so a shifted or
// partial read shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return bytes;
}

}  // namespace

TEST(FileBytes, ReadsWholeFilesOfEverySize) {
    veltrane::testing::TempDirectory temp;
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Small files take malloc's memory, large ones huge pages, a size just
    // past a huge page leaves most of the last one unused.
    for (const Case& c : {Case{"empty", 0}, Case{"small", 1000}, Case{"one huge page", 2u << 20},
                          Case{"past a huge page", (2u << 20) + 1}, Case{"several", (7u << 20) + 12345}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp.path() / c.name;
        const std::string expected = patterned(c.size);
        writeBytes(path, expected);
        auto read = FileBytes::read(path.string());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const FileBytes>>(read));
        EXPECT_TRUE(std::get<std::shared_ptr<const FileBytes>>(read)->bytes() == expected);
    }
}

TEST(FileBytes, KeepsWhatWasReadWhenTheFileIsRewrittenOrTruncated) {
    veltrane::testing::TempDirectory temp;
    const fs::path path = temp.path() / "document";
    const std::string original = patterned((3u << 20) + 77);
    writeBytes(path, original);
    auto read = FileBytes::read(path.string());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const FileBytes>>(read));
    const auto bytes = std::get<std::shared_ptr<const FileBytes>>(read);
    // Rewritten in place, then cut short: a mapping of the file would see
    // both (and fault past the new end).
    writeBytes(path, std::string(original.size(), 'x'));
    fs::resize_file(path, 10);
    EXPECT_TRUE(bytes->bytes() == original);
}

TEST(FileBytes, RefusesWhatIsNoReadableFile) {
    veltrane::testing::TempDirectory temp;
    struct Case {
        const char* name;
        fs::path path;
        int error;
    };
    for (const Case& c : {Case{"missing", temp.path() / "missing", ENOENT}, Case{"a folder", temp.path(), EINVAL}}) {
        SCOPED_TRACE(c.name);
        auto read = FileBytes::read(c.path.string());
        ASSERT_TRUE(std::holds_alternative<std::error_code>(read));
        EXPECT_EQ(std::get<std::error_code>(read).value(), c.error);
    }
}
