/*
 * Reads build-time settings from one JSON object. filePath() chooses the file named by the
 * environment variable, else the one beside the program, else a relative name. readObject() loads
 * and parses that file again on every boolean() or text() call, and a lookup gives none unless the
 * key holds a value of the requested type.
 */
#include "platform/bundle/BundleInfo.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/system/ProgramFolder.h"

namespace veltrane::bundle {

namespace {

// Settings are a handful of keys; a larger file is not ours.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// The file's one JSON object, or none.
std::optional<nlohmann::json> readObject() {
    const auto path = BundleInfo::filePath();
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing or unreadable file sets `error`, and the size cap is applied before anything is
    // read into memory.
    if (error || size > kMaxFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    // With exceptions turned off, malformed JSON yields a discarded value instead of a throw, and
    // the is_object() check then refuses it, as it does arrays and scalars.
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    return object;
}

}  // namespace

std::filesystem::path BundleInfo::filePath() {
    // An empty variable counts as unset.
    if (const char* named = std::getenv(kFileVariable); named && *named) return named;
    const auto folder = sys::programFolder();
    // When the program folder is unknown, the bare file name is resolved against the current
    // directory.
    return folder ? *folder / kFileName : std::filesystem::path(kFileName);
}

std::optional<bool> BundleInfo::boolean(std::string_view key) {
    const auto object = readObject();
    if (!object) return std::nullopt;
    const auto found = object->find(std::string(key));
    if (found == object->end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> BundleInfo::text(std::string_view key) {
    const auto object = readObject();
    if (!object) return std::nullopt;
    const auto found = object->find(std::string(key));
    if (found == object->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace veltrane::bundle
