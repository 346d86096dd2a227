/*
 * Tests choosing the interface language, looking texts up in per-language Localizable.strings
 * tables, and properties of the shipped tables. SmallTables writes an en and a zh-Hans table into
 * a temporary folder and builds a Localizer whose Sources give a callback for the selected
 * language, the preferred languages and the folder; the callback is asked on each lookup. The
 * ShippedTables tests read the shipped tables, a list of shown texts and the source folders
 * through paths given by build macros.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "l10n/Localizer.h"
#include "l10n/VeltraneLanguage.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

using namespace veltrane::l10n;

namespace {

void writeTable(const std::filesystem::path& resources, const std::string& code, const std::string& text) {
    // Each language lives in a folder named code.lproj; a second write for the same code replaces
    // the table.
    std::filesystem::create_directories(resources / (code + ".lproj"));
    std::ofstream(resources / (code + ".lproj") / "Localizable.strings") << text;
}

// A resources folder of two small tables.
class SmallTables : public ::testing::Test {
protected:
    SmallTables() {
        writeTable(folder_.path(), "en", "\"Stop\" = \"Stop\"; \"setup_guide_body\" = \"Read me.\";");
        // Besides the two rows broken on purpose, "50% done" holds a percent that is no
        // placeholder, and setup_guide_body is only in English.
        writeTable(folder_.path(), "zh-Hans",
                   "\"Stop\" = \"停止\";\n"
                   "\"Page %d of %d\" = \"第 %d 页，共 %d 页\";\n"
                   "\"Could not open: %@\" = \"无法打开：%d\";\n"  // broken: wants an integer
                   "\"Saved: %@\" = \"已保存：%@ %@\";\n"          // broken: reads a second text
                   "\"Width · %.1f pt\" = \"粗细 · %.1f pt\";\n"
                   "\"50% done\" = \"完成 50%\";\n");
    }
    std::unique_ptr<Localizer> localizer(std::optional<std::string> setting, std::vector<std::string> preferred) {
        // The setting is captured by value, so this localizer's language is fixed;
        // selectedLanguage still runs on every call.
        return std::make_unique<Localizer>(
            Localizer::Sources{[setting] { return selectedLanguage(setting); }, std::move(preferred), folder_.path()});
    }
    veltrane::testing::TempDirectory folder_;
};

std::set<std::string> keysOf(const StringsTable& table) {
    std::set<std::string> keys;
    table.forEach([&](const std::string& key, const std::string&) { keys.insert(key); });
    return keys;
}

std::vector<std::string> placeholdersOf(const std::string& text) {
    // Matches %, an optional n$ position, an optional precision, an optional l and one of @, d and
    // f. Positions are removed and the list sorted, so "%2$@ – %1$@" gives two "%@" and a
    // reordered translation compares equal to its key.
    static const std::regex placeholder(R"(%(\d+\$)?(\.\d+)?l?[@df])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
        found.push_back(std::regex_replace(it->str(), std::regex(R"(\d+\$)"), ""));
    std::sort(found.begin(), found.end());
    return found;
}

bool namesAnotherPlatform(const std::string& text) {
    // \b keeps words such as "Machine" from matching Mac; the Chinese entries cover the same
    // places in the Chinese table.
    static const std::regex platform(
        R"(\bMac\b|macOS|⌘|Privacy & Security|Privacy Settings|System Settings|隐私与安全性|隐私设置|系统设置)");
    return std::regex_search(text, platform);
}

}  // namespace

TEST(VeltraneLanguage, RawValuesAndTheSystemRule) {
    for (const auto language : kAllLanguages) EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
    // Raw values are exact, so a lowercase "zh-hans" is no language, though matching preferred
    // languages ignores case.
    EXPECT_FALSE(languageFromRawValue("fr"));
    EXPECT_FALSE(languageFromRawValue("zh-hans"));

    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::vector<std::string> preferred;
        const char* code;
    };
    // Only the first preferred language is looked at, traditional Chinese and Taiwan go to
    // English, and an unknown or empty setting means follow the system.
    const std::vector<Case> cases = {
        {"english chosen", "en", {"zh-CN"}, "en"},
        {"chinese chosen", "zh-Hans", {"en-US"}, "zh-Hans"},
        {"system, zh-Hans-CN first", "system", {"zh-Hans-CN", "en"}, "zh-Hans"},
        {"absent, zh-CN first", std::nullopt, {"zh-CN"}, "zh-Hans"},
        {"absent, zh_SG spelled by a locale name", std::nullopt, {"zh_SG"}, "zh-Hans"},
        {"letter case ignored", std::nullopt, {"ZH-hans"}, "zh-Hans"},
        {"traditional chinese", std::nullopt, {"zh-Hant-TW"}, "en"},
        {"taiwan", std::nullopt, {"zh-TW"}, "en"},
        {"chinese second only", std::nullopt, {"en-US", "zh-CN"}, "en"},
        {"no preferred languages", std::nullopt, {}, "en"},
        {"unknown value is system", "fr", {"zh-CN"}, "zh-Hans"},
        {"empty value is system", "", {"de"}, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolvedCode(selectedLanguage(c.setting), c.preferred), c.code);
    }
}

TEST(VeltraneLanguage, PreferredLanguagesFromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        std::vector<std::string> expected;
    };
    // Locale names lose their encoding and turn _ into -, LANGUAGE is split on colons and read
    // first, LC_ALL beats LANG, and the C locale reads as en.
    const std::vector<Case> cases = {
        {"LANG", {{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
        {"LC_ALL wins over LANG", {{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"zh-TW"}},
        {"LANGUAGE lists several", {{"LANGUAGE", "zh_SG:en"}, {"LANG", "de_DE.UTF-8"}}, {"zh-SG", "en"}},
        {"C locale", {{"LANG", "C.UTF-8"}}, {"en"}},
        {"nothing set", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltrane::testing::ScopedEnvironment environment;
        // All four variables are unset first, so the machine's own locale cannot leak into a case.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.unset(name);
        for (const auto& [name, value] : c.variables) environment.set(name, value);
        EXPECT_EQ(preferredLanguagesFromEnvironment(), c.expected);
    }
}

TEST_F(SmallTables, LooksUpTheLanguageOfEachCall) {
    std::optional<std::string> setting = "zh-Hans";
    // This callback reads `setting` by reference, so each change below takes effect on the next
    // lookup.
    Localizer localizer({[&] { return selectedLanguage(setting); }, {"en-US"}, folder_.path()});
    EXPECT_TRUE(localizer.loadErrors().empty());
    EXPECT_EQ(localizer.lookup("Stop"), "停止");
    setting = "en";
    EXPECT_EQ(localizer.lookup("Stop"), "Stop");
    // No setting means system, and the preferred en-US gives English.
    setting.reset();
    EXPECT_EQ(localizer.lookup("Stop"), "Stop");
    EXPECT_EQ(localizer.lookup("setup_guide_body"), "Read me.");
    setting = "zh-Hans";
    EXPECT_EQ(localizer.lookup("Not in the table"), "Not in the table");
    // With Chinese chosen, a key only the English table holds comes back as the key itself, not
    // from English.
    EXPECT_EQ(localizer.lookup("setup_guide_body"), "setup_guide_body");
}

TEST_F(SmallTables, FormatsOnlyWhatFitsItsArguments) {
    auto chinese = localizer("zh-Hans", {});
    struct Case {
        const char* name;
        const char* key;
        std::vector<FormatArgument> arguments;
        const char* expected;
    };
    // A translation is used only when it fits the arguments; otherwise the key is formatted, and
    // when that fails too the key comes back unformatted. With no arguments nothing is formatted,
    // so the % in "完成 50%" is no error.
    const std::vector<Case> cases = {
        {"translation", "Page %d of %d", {2, 5}, "第 2 页，共 5 页"},
        {"real", "Width · %.1f pt", {4.0}, "粗细 · 4.0 pt"},
        {"translation of another kind falls back to the key", "Could not open: %@", {"a.pdf"}, "Could not open: a.pdf"},
        {"translation reading past the arguments falls back", "Saved: %@", {"b.pdf"}, "Saved: b.pdf"},
        {"key that does not fit either comes back as it is", "Page %d of %d", {"x"}, "Page %d of %d"},
        {"no arguments: returned as found", "50% done", {}, "完成 50%"},
        {"missing key formats the key", "Retry %@", {"now"}, "Retry now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chinese->localize(c.key, c.arguments), c.expected);
    }
}

TEST_F(SmallTables, ABrokenOrMissingTableShowsTheKeys) {
    writeTable(folder_.path(), "zh-Hans", "\"Stop\" = \"停止\"\n\"x\" = \"y\";");
    std::filesystem::remove_all(folder_.path() / "en.lproj");
    auto chinese = localizer("zh-Hans", {});
    ASSERT_EQ(chinese->loadErrors().size(), 2u);
    EXPECT_NE(chinese->loadErrors()[0].find("en.lproj"), std::string::npos);
    EXPECT_NE(chinese->loadErrors()[1].find("line 2: expected ';'"), std::string::npos) << chinese->loadErrors()[1];
    // A table that fails to load gives nothing, so even Stop comes back as its key.
    EXPECT_EQ(chinese->lookup("Stop"), "Stop");
}

TEST_F(SmallTables, TheInstalledLocalizerServesL) {
    // install replaces the localizer L uses; L with arguments formats as localize does.
    Localizer::install(localizer("zh-Hans", {}));
    EXPECT_EQ(L("Stop"), "停止");
    EXPECT_EQ(L("Page %d of %d", 1, 2), "第 1 页，共 2 页");
    Localizer::install(localizer("en", {}));
    EXPECT_EQ(L("Stop"), "Stop");
}

// Every text the application shows must stand in both shipped tables, with
// the same placeholders, or the Chinese window shows English pieces (or the
// key "setup_guide_body").
TEST(ShippedTables, HoldEveryShownTextInBothLanguages) {
    std::string error;
    const std::filesystem::path resources = VELTRANE_SHIPPED_RESOURCES;
    const auto english = StringsTable::load(resources / "en.lproj/Localizable.strings", error);
    ASSERT_TRUE(english) << error;
    const auto chinese = StringsTable::load(resources / "zh-Hans.lproj/Localizable.strings", error);
    ASSERT_TRUE(chinese) << error;

    std::ifstream list(VELTRANE_SHOWN_TEXTS);
    std::vector<std::string> shown;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) shown.push_back(line);
    // A floor on the count, so an empty or unreadable list cannot pass by checking nothing.
    ASSERT_GT(shown.size(), 100u);
    for (const auto& key : shown) {
        EXPECT_TRUE(english->find(key)) << "missing in en: " << key;
        EXPECT_TRUE(chinese->find(key)) << "missing in zh-Hans: " << key;
    }
    // Both tables must hold exactly the same keys.
    EXPECT_EQ(keysOf(*english), keysOf(*chinese));
    english->forEach([&](const std::string& key, const std::string& value) {
        // The keys keep the original texts, some of which name another
        // platform; only those read differently in English.
        if (key != "setup_guide_body") {
            // English values equal their keys except where the key names another platform;
            // setup_guide_body is skipped because its key is only a name.
            if (namesAnotherPlatform(key))
                EXPECT_NE(value, key) << "English text names another platform";
            else
                EXPECT_EQ(value, key) << "English text differs from its key";
            EXPECT_EQ(placeholdersOf(value), placeholdersOf(key)) << key;
        }
        if (const std::string* translation = chinese->find(key)) {
            EXPECT_EQ(placeholdersOf(*translation), placeholdersOf(key)) << key;
        }
    });
    // setup_guide_body must hold real text in both tables, not its own key.
    EXPECT_NE(*chinese->find("setup_guide_body"), "setup_guide_body");
    EXPECT_NE(*english->find("setup_guide_body"), "setup_guide_body");
}

// What the program shows names this computer, its keys and its places, never
// another platform's.
TEST(ShippedTables, NameNoOtherPlatform) {
    for (const char* table : {"en.lproj/Localizable.strings", "zh-Hans.lproj/Localizable.strings"}) {
        SCOPED_TRACE(table);
        std::string error;
        const auto strings = StringsTable::load(std::filesystem::path(VELTRANE_SHIPPED_RESOURCES) / table, error);
        ASSERT_TRUE(strings) << error;
        int values = 0;
        strings->forEach([&](const std::string&, const std::string& value) {
            ++values;
            EXPECT_FALSE(namesAnotherPlatform(value)) << value;
        });
        EXPECT_GT(values, 100);
    }
    // The check itself tells them apart.
    for (const char* text : {"Approve on this Mac", "your macOS desktop", "press ⌘Q", "in Privacy & Security",
                             "Reduce Transparency in System Settings", "在这台 Mac 上批准", "在“隐私与安全性”中"})
        EXPECT_TRUE(namesAnotherPlatform(text)) << text;
    for (const char* text : {"Approve on this computer", "press Ctrl+Q", "Machine", "Image quality", "这台电脑"})
        EXPECT_FALSE(namesAnotherPlatform(text)) << text;
}

// A text looked up in the application's or the annotation workspace's code but
// absent from the list above would escape that check: every literal key the
// code passes to L is listed, and so is every name and description of the
// workspace's symbol tables ({symbol, name} and {symbol, name, description}).
TEST(ShippedTables, ListEveryKeyTheCodeLooksUp) {
    std::ifstream list(VELTRANE_SHOWN_TEXTS);
    std::set<std::string> shown;
    for (std::string line; std::getline(list, line);) shown.insert(line);
    // call takes the first argument of L, LQ or workspaceText when it is a string literal, with
    // escapes as written; symbolRow takes a row whose first string is a lowercase dotted symbol
    // and keeps its name and optional description.
    const std::regex call(R"(\b(?:LQ?|workspaceText)\(\s*"((?:[^"\\]|\\.)*)\")");
    const std::regex symbolRow(
        R"(\{\s*"[a-z][a-z0-9]*(?:\.[a-z0-9]+)*",\s*"((?:[^"\\]|\\.)*)\"(?:,\s*"((?:[^"\\]|\\.)*)\")?\s*\})");
    int found = 0;
    auto check = [&](const std::filesystem::path& file, const std::string& key) {
        ++found;
        EXPECT_TRUE(shown.count(key)) << file << ": " << key;
    };
    for (const char* folder : {VELTRANE_APP_SOURCES, VELTRANE_ANNOTATION_SOURCES}) {
        // Symbol rows are searched only in the annotation sources; calls are searched in both
        // folders.
        const bool workspace = std::string(folder) == VELTRANE_ANNOTATION_SOURCES;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h") continue;
            std::ifstream in(entry.path());
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
                check(entry.path(), (*it)[1].str());
            if (!workspace) continue;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), symbolRow); it != std::sregex_iterator();
                 ++it) {
                for (int group : {1, 2})
                    if ((*it)[group].matched) check(entry.path(), (*it)[group].str());
            }
        }
    }
    // More than 200 keys found shows the expressions still match the code they scan.
    EXPECT_GT(found, 200);
}
