#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace veltrane::testing {

// Whether `line` is a note the sanitizer runtime wrote on its own
// ("==1234==WARNING: ..."), not something the program said.
inline bool isSanitizerNote(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 2) != "==") return false;
    std::size_t at = 2;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    return at > 2 && line.substr(at, 2) == "==";
}

// A program's standard error as the program wrote it: the sanitizer's notes
// (a symbolizer it could not start, say) go, so that they never decide a
// comparison. A sanitizer's report still fails the test, because
// halt_on_error ends the program with the sanitizer's own status.
inline std::string withoutSanitizerNotes(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        if (!isSanitizerNote(line)) kept.append(line);
        text.remove_prefix(line.size());
    }
    return kept;
}

// Standard error read in pieces, kept without the sanitizer's notes: a line
// is judged once it is whole, and an unfinished last line shows until then.
class ProgramErrors {
public:
    void append(std::string_view piece) {
        pending_.append(piece);
        const auto end = pending_.rfind('\n');
        if (end == std::string::npos) return;
        kept_ += withoutSanitizerNotes(std::string_view(pending_).substr(0, end + 1));
        pending_.erase(0, end + 1);
    }
    std::string text() const { return kept_ + pending_; }
    // The text so far, leaving nothing behind.
    std::string take() {
        std::string all = text();
        kept_.clear();
        pending_.clear();
        return all;
    }

private:
    std::string kept_;
    std::string pending_;
};

}  // namespace veltrane::testing
