// The virtual-display helper's command reader on arbitrary bytes: one
// command per line whatever the pieces, only the known actions, modes always
// within range, and nothing past a line's first 63 characters counts.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "helpers/ostrevel/CommandReader.h"

using namespace veltrane::ostrevel;

using veltrane::fuzzing::require;

namespace {

// Feeds the bytes to one reader in chunks of piece bytes and keeps every command each feed
// returns, then asks finish for a last line that had no newline. For example, piece 3 on 7 bytes
// feeds the offsets 0, 3 and 6, and the last chunk holds one byte because substr stops at the end.
std::vector<Command> readInPieces(std::string_view bytes, std::size_t piece) {
    CommandReader reader;
    std::vector<Command> commands;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        for (const Command& c : reader.feed(bytes.substr(at, piece))) commands.push_back(c);
    if (auto last = reader.finish()) commands.push_back(*last);
    return commands;
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_ostrevel_commands) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto whole = readInPieces(bytes, size == 0 ? 1 : size);
    // The first byte picks a chunk size from 1 to 17 (for example 20 % 17 + 1 = 4), and any split
    // must give the same commands as one whole feed.
    require(readInPieces(bytes, 1 + (size > 0 ? data[0] % 17 : 0)) == whole);

    std::vector<std::string_view> lines;
    // Splits at each newline; a final newline adds no empty line, because start then equals size.
    // For example "a\n\nb" gives "a", "" and "b".
    for (std::size_t start = 0; start < size;) {
        const std::size_t end = bytes.find('\n', start);
        lines.push_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? size : end + 1;
    }
    require(whole.size() == lines.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const Command& c = whole[i];
        // Each command must equal the parse of its line cut at kLineLimit.
        require(c == CommandReader::parse(lines[i].substr(0, kLineLimit)));
        switch (c.kind) {
            case CommandKind::mode:
                // A mode has scale 1 or 2, and each edge lies within the bounds and divides by the
                // scale.
                require(c.scale == 1 || c.scale == 2);
                for (std::size_t edge : {c.width, c.height})
                    require(edge >= kMinimumEdge && edge <= kMaximumEdge && edge % c.scale == 0);
                break;
            case CommandKind::portrait:
            case CommandKind::landscape:
            case CommandKind::quit:
            case CommandKind::invalidMode:
            case CommandKind::unknown:
                // Every kind other than mode carries zero sizes.
                require(c.width == 0 && c.height == 0 && c.scale == 0);
                break;
            default:
                std::abort();
        }
    }
    return 0;
}
