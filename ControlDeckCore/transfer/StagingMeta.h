#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ControlDeckCore/shared/ISO8601.h"
#include "ControlDeckCore/shared/JSON.h"

namespace veltrane::deck {

// An upload in progress: transfers/staging/<id>.json beside the bytes in
// <id>.part. Name and MIME type are already made safe.
struct StagingMeta {
    std::string id;
    std::string name;
    std::int64_t size = 0;  // declared total
    std::string mime;
    std::int64_t received = 0;  // bytes on disk in <id>.part that count
    Date createdAt;
    // The inbox name the bytes are being moved to: written (durably) before
    // the move, so a restart after the move knows the upload was delivered
    // and under which name. Absent while the upload is pending.
    std::optional<std::string> delivering;

    // Every key required but "delivering", which older files lack.
    static StagingMeta decode(const Json& json);
    Json encode() const;

    bool operator==(const StagingMeta&) const = default;
};

}  // namespace veltrane::deck
