// L against glibc's gettext() over the same texts. L runs as the application
// runs it: the "language" setting read from the settings at every call, the
// table looked up, the text copied out; gettext() of the same keys from a
// catalogue compiled by msgfmt, its text copied into a std::string too.
//   bench_l10n_lookup --po TABLE          prints TABLE as a .po file
//   bench_l10n_lookup LANGUAGE LOCALEDIR  LANGUAGE "en" or "zh-Hans"; prints
//                                         "<language> L: N calls/s" and
//                                         "<language> gettext: N calls/s"
// VELTRANE_RESOURCES names the tables and XDG_CONFIG_HOME the settings folder.
#include <libintl.h>

#include <QSettings>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "l10n/Localizer.h"
#include "app/veltrane/AppSettings.h"

using namespace veltrane;

namespace {

std::string poQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

int writePo(const char* path) {
    std::string error;
    const auto table = l10n::StringsTable::load(path, error);
    if (!table) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n");
    table->forEach([](const std::string& key, const std::string& value) {
        // A translation with placeholders would want a c-format flag; the
        // lookups here never format.
        std::printf("msgid %s\nmsgstr %s\n\n", poQuoted(key).c_str(), poQuoted(value).c_str());
    });
    return 0;
}

// Calls per second of `lookup` over `keys`: the best of five rounds of about
// a fifth of a second each.
template <class Lookup>
double callsPerSecond(const std::vector<std::string>& keys, Lookup lookup, std::size_t& sink) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        std::size_t calls = 0;
        const auto start = std::chrono::steady_clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            for (const auto& key : keys) {
                const std::string text = lookup(key);
                sink += text.size() + static_cast<unsigned char>(text[text.size() / 2]);
            }
            calls += keys.size();
            elapsed = std::chrono::steady_clock::now() - start;
        } while (elapsed.count() < 0.2);
        best = std::max(best, static_cast<double>(calls) / elapsed.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--po") return writePo(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_l10n_lookup --po TABLE | LANGUAGE LOCALEDIR\n");
        return 2;
    }
    const std::string language = argv[1];

    std::string error;
    const auto english =
        l10n::StringsTable::load(l10n::defaultResourcesDirectory() / "en.lproj" / l10n::Localizer::kTableFile, error);
    if (!english) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> keys;
    english->forEach([&](const std::string& key, const std::string&) { keys.push_back(key); });

    app::appSettings().setValue(QStringLiteral("language"), QString::fromStdString(language));
    l10n::Localizer::install(app::makeAppLocalizer());
    if (!l10n::Localizer::shared().loadErrors().empty()) return 1;

    // gettext follows LANGUAGE once the locale is not plain C.
    ::setenv("LANGUAGE", language == "zh-Hans" ? "zh_CN" : "en", 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    ::bindtextdomain("veltrane", argv[2]);
    ::bind_textdomain_codeset("veltrane", "UTF-8");
    ::textdomain("veltrane");
    if (language == "zh-Hans" && std::string(::gettext("Stop")) == "Stop") {
        std::fprintf(stderr, "gettext finds no catalogue under %s\n", argv[2]);
        return 1;
    }

    std::size_t sink = 0;
    const double ours = callsPerSecond(
        keys, [](const std::string& key) { return l10n::L(key); }, sink);
    const double peer = callsPerSecond(
        keys, [](const std::string& key) { return std::string(::gettext(key.c_str())); }, sink);
    std::printf("%s L: %.0f calls/s\n%s gettext: %.0f calls/s\n", language.c_str(), ours, language.c_str(), peer);
    return sink == 0 ? 1 : 0;
}
