/*
 * Tests BundleInfo. filePath is Info.json beside the running executable unless the variable
 * kFileVariable names another path. boolean and text read a top-level key from that JSON file and
 * give empty for a missing key, a null, the other type, or a file that is not an object. Rewriting
 * the file between lookups shows that each lookup sees the file's current contents.
 */
#include "platform/bundle/BundleInfo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

namespace veltrane::bundle {
namespace {

TEST(BundleInfoTest, TheFileSitsBesideTheExecutableUnlessNamed) {
    {
        // A null value unsets the variable for this block only; the variable is restored when the
        // block ends.
        testing::ScopedVariable unset(BundleInfo::kFileVariable, nullptr);
        EXPECT_EQ(BundleInfo::filePath(), std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Info.json");
    }
    testing::TempDirectory folder;
    const auto path = folder.path() / "settings.json";
    testing::ScopedVariable named(BundleInfo::kFileVariable, path.c_str());
    EXPECT_EQ(BundleInfo::filePath(), path);
    std::ofstream(path) << R"({"on": true, "off": false, "text": "true", "null": null})";
    EXPECT_EQ(BundleInfo::boolean("on"), true);
    EXPECT_EQ(BundleInfo::boolean("off"), false);
    EXPECT_EQ(BundleInfo::boolean("text"), std::nullopt);
    EXPECT_EQ(BundleInfo::boolean("null"), std::nullopt);
    EXPECT_EQ(BundleInfo::boolean("missing"), std::nullopt);
    EXPECT_EQ(BundleInfo::text("text"), "true");
    EXPECT_EQ(BundleInfo::text("on"), std::nullopt);
    EXPECT_EQ(BundleInfo::text("null"), std::nullopt);
    EXPECT_EQ(BundleInfo::text("missing"), std::nullopt);
    // Overwrites the file with an array, so a key that was just readable now gives empty.
    std::ofstream(path) << R"(["not", "an", "object"])";
    EXPECT_EQ(BundleInfo::text("text"), std::nullopt);
}

}  // namespace
}  // namespace veltrane::bundle
