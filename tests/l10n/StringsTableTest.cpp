/*
 * Tests StringsTable's parsing and loading with tables of cases. The first test feeds valid text
 * to parse and compares every pair reported by forEach against an expected map. It covers
 * comments, spacing between tokens, escapes, bare-word keys, a lone key and a byte-order mark. The
 * second test feeds broken text and checks that parse returns nothing and gives the exact message,
 * which starts with the line it concerns. The last test uses load on files in a temporary folder:
 * a missing file and one over kMaxBytes are refused, and a good file answers find.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "l10n/StringsTable.h"
#include "tests/support/TempDirectory.h"

using veltrane::l10n::StringsTable;

namespace {

// Gathers the table into a sorted map so that a whole table can be compared with one EXPECT_EQ; a
// key reported twice keeps its last value.
std::map<std::string, std::string> entriesOf(const StringsTable& table) {
    std::map<std::string, std::string> entries;
    table.forEach([&](const std::string& key, const std::string& value) { entries[key] = value; });
    return entries;
}

}  // namespace

TEST(StringsTable, ReadsEntriesCommentsAndEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // Each case lists the complete map expected. For example, "later entry wins" expects only
    // {"a","2"}, so a repeated key replaces the earlier value, and "key alone maps to itself"
    // shows that "Done"; reads as "Done" = "Done".
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"comments only", "/* a */ // b\n/* c\n d */", {}},
        {"one entry", "\"Stop\" = \"停止\";", {{"Stop", "停止"}}},
        {"spacing and comments between tokens", "\n\t\"a\"/*x*/=//y\n\"b\"  ;\r\n", {{"a", "b"}}},
        {"escapes", R"("q" = "say \"hi\"\\ \n\t\r\'";)", {{"q", "say \"hi\"\\ \n\t\r'"}}},
        {"unicode escapes", R"("u" = "\U00e9\u4E2D\UD83D\UDE00";)", {{"u", "é中😀"}}},
        {"bare words",
         "setup_guide_body = \"x\"; key.with/odd-chars:$1 = value;",
         {{"setup_guide_body", "x"}, {"key.with/odd-chars:$1", "value"}}},
        {"key alone maps to itself", "\"Done\";", {{"Done", "Done"}}},
        {"later entry wins", "\"a\" = \"1\"; \"a\" = \"2\";", {{"a", "2"}}},
        {"byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
        {"empty strings", "\"\" = \"\";", {{"", ""}}},
    };
    for (const auto& c : cases) {
        // All cases run in one loop, so the trace labels each failure with its case name.
        SCOPED_TRACE(c.name);
        std::string error;
        const auto table = StringsTable::parse(c.text, error);
        // ASSERT stops before the table is dereferenced when parse fails, and streams parse's
        // message into the failure.
        ASSERT_TRUE(table) << error;
        EXPECT_EQ(entriesOf(*table), c.expected);
    }
}

TEST(StringsTable, NamesTheLineOfWhatIsWrong) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing semicolon", "\"a\" = \"b\"\n\"c\" = \"d\";", "line 2: expected ';', found '\"'"},
        {"missing value", "\"a\" = ;", "line 1: expected a value, found ';'"},
        {"missing equals", "\n\"a\" \"b\";", "line 2: expected '=', found '\"'"},
        {"ends after key", "\"a\"", "line 1: expected '=', found the end of the file"},
        {"unclosed string", "\n\n\"a\" = \"b;\n", "line 3: string not closed"},
        {"unclosed comment", "\"a\" = \"b\"; /* open", "line 1: comment not closed"},
        {"unknown escape", "\"a\" = \"\\x41\";", "line 1: unknown escape \\x"},
        {"short unicode escape", "\"a\" = \"\\U12\";", "line 1: \\U needs four hexadecimal digits"},
        {"lone high surrogate", "\"a\" = \"\\UD83Dx\";", "line 1: unpaired surrogate in \\U escape"},
        {"lone low surrogate", "\"a\" = \"\\UDE00\";", "line 1: unpaired surrogate in \\U escape"},
        {"stray character", "= \"a\";", "line 1: expected a key, found '='"},
        {"not UTF-8", "\"a\" = \"\xFF\";", "not UTF-8 text"},
        {"UTF-16", std::string("\xFF\xFE\"\0a\0\"\0", 8), "not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // EXPECT rather than ASSERT, so that the message is still compared when parse wrongly
        // succeeds.
        EXPECT_FALSE(StringsTable::parse(c.text, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(StringsTable, RefusesFilesItCannotOrShouldNotRead) {
    veltrane::testing::TempDirectory folder;
    std::string error;
    // The error for a file that cannot be opened must name the file.
    EXPECT_FALSE(StringsTable::load(folder.path() / "missing.strings", error));
    EXPECT_NE(error.find("missing.strings"), std::string::npos) << error;

    const auto large = folder.path() / "large.strings";
    // One byte over kMaxBytes is the smallest size that must be refused. Whitespace alone parses
    // as an empty table, so the refusal can only come from the size limit.
    std::ofstream(large) << std::string(StringsTable::kMaxBytes + 1, ' ');
    EXPECT_FALSE(StringsTable::load(large, error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;

    const auto good = folder.path() / "good.strings";
    std::ofstream(good) << "\"a\" = \"b\";";
    const auto table = StringsTable::load(good, error);
    ASSERT_TRUE(table) << error;
    // find gives something that tests as true and dereferences to the value; "b" appears only as a
    // value, so looking it up as a key gives nothing.
    ASSERT_TRUE(table->find("a"));
    EXPECT_EQ(*table->find("a"), "b");
    EXPECT_FALSE(table->find("b"));
}
