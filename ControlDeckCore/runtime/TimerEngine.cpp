/*
 * Keeps countdown timers in a map keyed by a generated id, and moves them only when tick() is
 * called with a steady-clock instant. start, pause and resume change an entry and announce it
 * through onChange. tick charges the elapsed time to running entries, erases those that reach
 * zero, and announces them through onChange and then onFinished. The public list is a label-sorted
 * snapshot written through a JSONWriter.
 */
#include "ControlDeckCore/runtime/TimerEngine.h"

#include <algorithm>
#include <vector>

#include "platform/system/UUID.h"
#include "platform/text/CanonicalText.h"

namespace veltrane::deck {

void TimerEngine::changed() const {
    // A copy, so a callback that replaces onChange does not destroy itself.
    if (auto callback = onChange) callback();
}

// Both duration and remaining start at `seconds`. A start of 0 gives a timer that finishes on the
// next tick, because remaining 0 already meets the <= 0 test.
DeckTimer TimerEngine::start(std::int64_t seconds, const std::optional<std::string>& label) {
    DeckTimer timer{sys::uuidString(), label && !label->empty() ? *label : kDefaultLabel,
                    static_cast<double>(seconds), true, static_cast<double>(seconds)};
    timers[timer.id] = timer;
    changed();
    return timer;
}

void TimerEngine::pause(const std::string& id) {
    if (auto found = timers.find(id); found != timers.end()) found->second.running = false;
    changed();
}

void TimerEngine::resume(const std::string& id) {
    if (auto found = timers.find(id); found != timers.end()) found->second.running = true;
    changed();
}

void TimerEngine::tick(Instant now) {
    // A time before the previous tick (a caller's clock mix-up) charges
    // nothing and does not move the mark back, so no span is charged twice.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - lastTick).count());
    lastTick = std::max(lastTick, now);

    // The ids are copied first because matching entries are erased while the loop walks them.
    std::vector<std::string> ids;
    ids.reserve(timers.size());
    for (const auto& [id, timer] : timers) ids.push_back(id);

    std::vector<DeckTimer> finished;
    for (const auto& id : ids) {
        auto found = timers.find(id);
        if (found == timers.end() || !found->second.running) continue;
        DeckTimer& timer = found->second;
        // Example: a 10 s timer ticked 3 s after the previous tick drops to 7. One with 2 s left
        // ticked 3 s later goes to -1, is reported with remaining 0 and running false, and is
        // erased.
        timer.remaining -= elapsed;
        if (timer.remaining <= 0) {
            DeckTimer done = timer;
            done.remaining = 0;
            done.running = false;
            finished.push_back(std::move(done));
            timers.erase(found);
        }
    }

    bool anyRunning = std::any_of(timers.begin(), timers.end(), [](const auto& entry) { return entry.second.running; });
    // With nothing finished, a tick announces only when it covered more than 0.4 s and a timer
    // still runs. Ticks 0.3 s apart stay silent, so callers may tick often without flooding
    // onChange.
    if (finished.empty() && !(elapsed > kAnnounceInterval && anyRunning)) return;
    changed();
    // onFinished is copied, as onChange is, so a handler that reassigns it does not destroy itself
    // mid-loop.
    auto onFinishedNow = onFinished;
    if (onFinishedNow)
        for (const auto& timer : finished) onFinishedNow(timer);
}

void TimerEngine::writePublicList(JSONWriter& writer) const {
    struct Entry {
        std::string key;
        const DeckTimer* timer;
    };
    std::vector<Entry> entries;
    entries.reserve(timers.size());
    // The map is walked in id order, and stable_sort keeps that order, so labels with equal NFC
    // keys are listed by id.
    for (const auto& [id, timer] : timers) entries.push_back({text::nfc(timer.label), &timer});
    // NFC bytes compare in scalar order and make equivalent labels equal.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    writer.beginArray();
    for (const auto& entry : entries) {
        const DeckTimer& timer = *entry.timer;
        writer.beginObject();
        writer.member("duration", timer.duration);
        writer.member("id", timer.id);
        writer.member("label", timer.label);
        // Clamped so the list never shows a negative remaining time.
        writer.member("remaining", std::max(timer.remaining, 0.0));
        writer.member("running", timer.running);
        writer.endObject();
    }
    writer.endArray();
}

Json TimerEngine::publicList() const {
    JSONWriter writer;
    writePublicList(writer);
    return std::move(writer).json();
}

}  // namespace veltrane::deck
