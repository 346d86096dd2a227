/*
 * Converts an upload's staging record to and from JSON. decode reads every field by key and takes
 * "delivering" only when the key is present. encode writes the same keys, with createdAt as ISO
 * 8601 text, and adds "delivering" only while it is set.
 */
#include "ControlDeckCore/transfer/StagingMeta.h"

#include "ControlDeckCore/shared/Decoding.h"

namespace veltrane::deck {

StagingMeta StagingMeta::decode(const Json& json) {
    KeyedDecoder keys(json);
    return {keys.decode<std::string>("id"),
            keys.decode<std::string>("name"),
            keys.decode<std::int64_t>("size"),
            keys.decode<std::string>("mime"),
            keys.decode<std::int64_t>("received"),
            keys.decode<Date>("createdAt"),
            keys.decodeIfPresent<std::string>("delivering")};
}

Json StagingMeta::encode() const {
    Json json{{"id", id},     {"name", name},         {"size", size},
              {"mime", mime}, {"received", received}, {"createdAt", iso8601::format(createdAt)}};
    if (delivering) json["delivering"] = *delivering;
    return json;
}

}  // namespace veltrane::deck
