/*
 * Numbers each screenshot this process saves with a rising counter and uses those numbers to
 * choose pictures for pruning. surplus ranks a folder listing: this process's pictures come first,
 * highest counter first, then the rest by modification time. It rebuilds the map from the listing,
 * so names gone from disk are dropped, and it forgets the names it returns for deletion.
 */
#include "ControlDeckCore/data/ScreenshotOrder.h"

#include <algorithm>
#include <utility>

namespace veltrane::deck {

void ScreenshotOrder::taken(const std::string& name) { sequence_.insert_or_assign(name, ++next_); }

std::vector<fs::Path> ScreenshotOrder::surplus(std::vector<fs::DirectoryEntry> pictures, std::size_t count) {
    struct Ranked {
        std::uint64_t sequence;  // 0: not taken by this process
        fs::FileTime modified;
        fs::Path path;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(pictures.size());
    std::unordered_map<std::string, std::uint64_t> listed;
    for (fs::DirectoryEntry& entry : pictures) {
        std::uint64_t sequence = 0;
        if (auto found = sequence_.find(entry.path.filename().string()); found != sequence_.end()) {
            sequence = found->second;
            listed.insert(*found);
        }
        ranked.push_back({sequence, entry.modified.value_or(fs::FileTime::min()), std::move(entry.path)});
    }
    // A picture deleted by hand or through the route leaves no trace here.
    sequence_ = std::move(listed);

    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // The counter decides first, so 0 sorts last. Between two untaken pictures the later date
        // wins, and stable_sort keeps listing order on equal dates.
        if (a.sequence != b.sequence) return a.sequence > b.sequence;
        return a.sequence == 0 && a.modified > b.modified;
    });
    std::vector<fs::Path> doomed;
    for (std::size_t i = count; i < ranked.size(); ++i) {
        sequence_.erase(ranked[i].path.filename().string());
        doomed.push_back(std::move(ranked[i].path));
    }
    return doomed;
}

}  // namespace veltrane::deck
