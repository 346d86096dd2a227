#pragma once
// Reading a player's answer off the bus without trusting its size: values are
// taken from the received message in place and copied only while the answer
// stays within a byte budget. A player is another program on the session bus;
// one sending a title of megabytes would otherwise cost several copies of it
// in every reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mpris/BusValue.h"

namespace sdbus {
class Message;
}

namespace veltrane::mpris {

class PlayerAnswer {
public:
    // An answer over this many bytes of texts and values counts as none.
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    // Reads `message` from its start; it must outlive this reader.
    explicit PlayerAnswer(const sdbus::Message& message, std::size_t budget = kMaxBytes);

    // The next value of the body, each none when it has another type, the
    // answer is over the budget or malformed; after a none nothing more is
    // read.
    std::optional<std::string> text();    // s, o or g
    std::optional<BusDict> dict();        // a{sv}
    std::optional<BusValue> variant();    // v

private:
    struct Walk;
    // The next value when it is of one of `types` (a container: holding
    // `contents`), else none from now on.
    std::optional<BusValue> next(std::string_view types, std::string_view contents);
    void* message_;
    std::size_t left_;
    bool failed_ = false;
};

}  // namespace veltrane::mpris
