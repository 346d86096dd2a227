/*
 * Walks a bus answer with the sd-bus cursor, turning each value into a BusValue while charging its
 * bytes against one budget. PlayerAnswer holds the raw message handle, the bytes left and a failed
 * flag. text, dict and variant each go through next, which checks the type at the cursor and hands
 * the value to a Walk sharing that budget. Walk::value switches on the type letter, recursing
 * through variants and arrays and reading past structures. Once any step fails, failed_ stays set
 * and every later read returns none.
 */
#include "platform/mpris/PlayerAnswer.h"

#include <systemd/sd-bus.h>

#include <sdbus-c++/Message.h>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace veltrane::mpris {
namespace {

// The bus library keeps a message's handle to itself; a pointer to the
// member, formed in a class derived from it, reads the handle of any message.
struct MessageHandle : sdbus::Message {
    static sd_bus_message* of(const sdbus::Message& message) {
        // The pointer to member is formed through the derived class, where msg_ is accessible, and
        // then applied to a plain sdbus::Message reference.
        return static_cast<sd_bus_message*>(message.*(&MessageHandle::msg_));
    }
};

// Values nested deeper are read past (and counted) but kept as nothing.
constexpr int kMaxDepth = 8;
// What a value costs besides its bytes, so a flood of tiny ones is bounded too.
constexpr std::size_t kValueCost = 8;

template <class T>
bool readBasic(sd_bus_message* m, char type, T& value) {
    return sd_bus_message_read_basic(m, type, &value) > 0;
}

bool isTrivial(std::string_view contents) {
    // Single fixed-size letters only; strings and 'h' are left out, so arrays of them are read
    // element by element.
    return contents.size() == 1 && std::string_view("ybnqiuxtd").find(contents[0]) != std::string_view::npos;
}

}  // namespace

struct PlayerAnswer::Walk {
    sd_bus_message* m;
    std::size_t& left;

    // `left` refers to PlayerAnswer::left_, so nested values of every depth draw on one budget; a
    // refused charge spends nothing. With 10 left, a 5-byte string pays 8 at the peek and then
    // fails on its 5.
    bool charge(std::size_t bytes) {
        if (bytes > left) return false;
        left -= bytes;
        return true;
    }

    template <class T>
    bool integer(char type, BusValue& out, bool keep) {
        T value{};
        if (!readBasic(m, type, value)) return false;
        // Every type passed here (y, n, q, i, u, x) fits in int64_t without loss.
        if (keep) out.value = static_cast<std::int64_t>(value);
        return true;
    }

    // The value at the cursor into `out` (left empty beyond the depth); false
    // when the answer is over its budget or malformed.
    bool value(BusValue& out, int depth) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || !charge(kValueCost)) return false;
        // Values past the depth are still read and charged, so a deeply nested answer cannot
        // escape the budget.
        const bool keep = depth <= kMaxDepth;
        switch (type) {
            case 's':
            case 'o':
            case 'g': {
                // Points into the received message: measured before any copy.
                const char* text = nullptr;
                if (!readBasic(m, type, text)) return false;
                // The length is charged before anything is copied, so an over-budget text is never
                // copied.
                const std::size_t size = std::strlen(text);
                if (!charge(size)) return false;
                if (keep) out.value.emplace<std::string>(text, size);
                return true;
            }
            case 'b': {
                int flag = 0;
                if (!readBasic(m, type, flag)) return false;
                if (keep) out.value = flag != 0;
                return true;
            }
            case 'd': {
                double number = 0;
                if (!readBasic(m, type, number)) return false;
                if (keep) out.value = number;
                return true;
            }
            case 'y': return integer<std::uint8_t>(type, out, keep);
            case 'n': return integer<std::int16_t>(type, out, keep);
            case 'q': return integer<std::uint16_t>(type, out, keep);
            case 'i': return integer<std::int32_t>(type, out, keep);
            case 'u': return integer<std::uint32_t>(type, out, keep);
            case 'x': return integer<std::int64_t>(type, out, keep);
            case 't': {
                std::uint64_t number = 0;
                if (!readBasic(m, type, number)) return false;
                if (keep) {
                    // Above INT64_MAX the number becomes a double, losing precision instead of
                    // turning negative.
                    if (number > static_cast<std::uint64_t>(INT64_MAX))
                        out.value = static_cast<double>(number);
                    else
                        out.value = static_cast<std::int64_t>(number);
                }
                return true;
            }
            case 'h': {
                int descriptor = -1;
                // The descriptor is read past; `out` stays empty.
                return readBasic(m, type, descriptor);
            }
            case 'v': {
                if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
                BusValue inner;
                if (!value(inner, depth + 1)) return false;
                // The variant is unwrapped: a v holding s reads as the string itself.
                if (keep) out = std::move(inner);
                return sd_bus_message_exit_container(m) >= 0;
            }
            case 'a': return array(out, contents, depth);
            default: {
                // Structures and anything else: read past, kept as nothing.
                if (sd_bus_message_enter_container(m, type, contents) <= 0) return false;
                // A depth past kMaxDepth keeps nothing inside, but every member is still charged.
                return members(kMaxDepth + 1) && sd_bus_message_exit_container(m) >= 0;
            }
        }
    }

    // Whether another value follows in the container; none on a malformed one.
    std::optional<bool> more() {
        char type = 0;
        const char* contents = nullptr;
        // sd-bus returns 0 at the end of the current container, so more() yields false there and
        // none on an error.
        const int next = sd_bus_message_peek_type(m, &type, &contents);
        if (next < 0) return std::nullopt;
        return next > 0;
    }

    // Every value up to the end of the container the cursor is in.
    bool members(int depth) {
        for (;;) {
            const auto next = more();
            if (!next) return false;
            if (!*next) return true;
            BusValue ignored;
            if (!value(ignored, depth)) return false;
        }
    }

    bool array(BusValue& out, const char* contents, int depth) {
        const std::string_view kind(contents ? contents : "");
        const bool keep = depth <= kMaxDepth;
        if (isTrivial(kind)) {
            // Numbers and bytes in one block: measured in place.
            const void* items = nullptr;
            std::size_t size = 0;
            // The block is read in place and charged by its size, never copied; `out` stays empty.
            return sd_bus_message_read_array(m, kind[0], &items, &size) >= 0 && charge(size);
        }
        if (sd_bus_message_enter_container(m, 'a', contents) <= 0) return false;
        if (kind == "{sv}") {
            BusDict dict;
            for (;;) {
                // Each dictionary entry is its own 'e' container; entering returns 0 once the
                // array holds no more entries.
                const int entry = sd_bus_message_enter_container(m, 'e', "sv");
                if (entry < 0) return false;
                if (entry == 0) break;
                BusValue key, item;
                if (!value(key, depth + 1) || !value(item, depth + 1) || sd_bus_message_exit_container(m) < 0)
                    return false;
                // An entry whose key did not read as text is dropped, but it was still charged.
                if (keep && key.text()) dict.emplace_back(std::move(*key.text()), std::move(item));
            }
            if (keep) out = BusValue::of(std::move(dict));
        } else if (kind == "s" || kind == "o" || kind == "v") {
            BusArray items;
            for (;;) {
                const auto next = more();
                if (!next) return false;
                if (!*next) break;
                BusValue item;
                if (!value(item, depth + 1)) return false;
                if (keep) items.push_back(std::move(item));
            }
            if (keep) out.value = std::move(items);
        } else if (!members(kMaxDepth + 1)) {
            return false;
        }
        return sd_bus_message_exit_container(m) >= 0;
    }
};

PlayerAnswer::PlayerAnswer(const sdbus::Message& message, std::size_t budget)
    : message_(MessageHandle::of(message)), left_(budget) {
    // A complete rewind puts the cursor back at the start of the body, so reading starts from the
    // first value even when the message has been read before.
    failed_ = !message_ || sd_bus_message_rewind(static_cast<sd_bus_message*>(message_), 1) < 0;
}

std::optional<BusValue> PlayerAnswer::next(std::string_view types, std::string_view contents) {
    char type = 0;
    const char* inner = nullptr;
    auto* m = static_cast<sd_bus_message*>(message_);
    BusValue value;
    if (failed_ || sd_bus_message_peek_type(m, &type, &inner) <= 0 || types.find(type) == std::string_view::npos ||
        (!contents.empty() && (!inner || contents != inner)) || !Walk{m, left_}.value(value, 0)) {
        failed_ = true;
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> PlayerAnswer::text() {
    auto value = next("sog", {});
    if (!value) return std::nullopt;
    // Only s, o or g reach here, and at depth 0 each is kept as a std::string, so get_if finds
    // one.
    return std::move(*std::get_if<std::string>(&value->value));
}

std::optional<BusDict> PlayerAnswer::dict() {
    auto value = next("a", "{sv}");
    if (!value || !value->dict()) return std::nullopt;
    return *value->dict();
}

// The variant comes back unwrapped, as the value it held.
std::optional<BusValue> PlayerAnswer::variant() { return next("v", {}); }

}  // namespace veltrane::mpris
