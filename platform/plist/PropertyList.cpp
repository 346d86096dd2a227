/*
 * Reads property lists into Value trees while holding them to a node count and a depth from
 * Limits, choosing the form by content. Input whose binary trailer checks out in BinaryTables is
 * decoded straight from its object table by BinaryDecoder, or sized by BinaryMeasure, each walking
 * references from the top object. Input that starts with the binary magic but fails those checks
 * is refused. Anything else goes through measureXML before libplist parses it, and Converter then
 * copies libplist's tree into Value while counting nodes and levels again. The decoders and
 * Converter keep running node counters, so a fresh one is made for each call.
 */
#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <cstring>
#include <limits>
#include <memory>

#include "platform/text/UTF8.h"

namespace veltrane::plist {
namespace {

// The first eight bytes of a binary list; measure() and parse() also refuse any input that starts
// with them but does not open as tables.
constexpr std::string_view kBinaryMagic = "bplist00";
// The trailer is the last 32 bytes: open() reads both entry widths from bytes 6 and 7, the object
// count from 8 to 15, the top object from 16 to 23 and the offset table's start from 24 to 31.
constexpr std::size_t kTrailerBytes = 32;

// Folds `bytes` bytes into one unsigned number, most significant first: 0x01 0x02 read with bytes
// = 2 gives 258. Past 8 bytes the leading ones shift out, so callers pass at most 8.
std::uint64_t bigEndian(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return value;
}

// The binary list's object table, only as far as nesting goes: which
// objects each container refers to.
class BinaryTables {
public:
    // Accepts only when the magic matches, both widths are 1 to 8, the top object is below the
    // count and count offsets fit between the table and the trailer. For a 100-byte file with the
    // table at 60 and 2-byte offsets, at most (68 - 60) / 2 = 4 objects are allowed.
    static std::optional<BinaryTables> open(std::string_view bytes) {
        if (bytes.size() < kBinaryMagic.size() + kTrailerBytes || bytes.substr(0, kBinaryMagic.size()) != kBinaryMagic)
            return std::nullopt;
        BinaryTables tables;
        tables.data_ = reinterpret_cast<const unsigned char*>(bytes.data());
        tables.size_ = bytes.size();
        const unsigned char* trailer = tables.data_ + bytes.size() - kTrailerBytes;
        tables.offsetBytes_ = trailer[6];
        tables.refBytes_ = trailer[7];
        tables.count_ = bigEndian(trailer + 8, 8);
        tables.top_ = bigEndian(trailer + 16, 8);
        tables.table_ = bigEndian(trailer + 24, 8);
        if (tables.offsetBytes_ < 1 || tables.offsetBytes_ > 8 || tables.refBytes_ < 1 || tables.refBytes_ > 8)
            return std::nullopt;
        const std::uint64_t end = bytes.size() - kTrailerBytes;
        // Testing table_ against end first keeps end - table_ from wrapping, and the division
        // keeps count * width from overflowing.
        if (tables.top_ >= tables.count_ || tables.table_ > end ||
            tables.count_ > (end - tables.table_) / tables.offsetBytes_)
            return std::nullopt;
        return tables;
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t top() const { return top_; }

    // An object's marker: its kind (high nibble), the low nibble, and for
    // sized kinds the entry count and where the entries begin.
    struct Header {
        unsigned kind = 0;
        unsigned low = 0;
        std::uint64_t count = 0;
        std::uint64_t at = 0;
    };
    // The object number must be below count(); callers check it. Objects lie before the offset
    // table, so an offset at or past it is refused. With low nibble 0xF a sized kind takes its
    // count from a following integer marker whose low nibble n means 2^n bytes: 0x11 0x01 0x2C is
    // a count of 300, and the entries begin four bytes after the object's marker.
    std::optional<Header> header(std::uint64_t object) const {
        const std::uint64_t offset = bigEndian(data_ + table_ + object * offsetBytes_, offsetBytes_);
        if (offset >= table_) return std::nullopt;
        Header header;
        header.kind = data_[offset] >> 4;
        header.low = data_[offset] & 0x0F;
        header.count = header.low;
        header.at = offset + 1;
        // Kinds below 0x4, and 0x8 and 0x9, read the low nibble themselves (decode() uses it as a
        // power of two or as low + 1), so only the others take the extended count.
        const bool sized = header.kind >= 0x4 && header.kind != 0x8 && header.kind != 0x9;
        if (sized && header.low == 0x0F) {
            if (header.at >= table_) return std::nullopt;
            const unsigned char sizeMarker = data_[header.at];
            if ((sizeMarker >> 4) != 0x1) return std::nullopt;
            const std::uint64_t sizeBytes = 1ull << (sizeMarker & 0x0F);
            if (sizeBytes > 8 || header.at + 1 + sizeBytes > table_) return std::nullopt;
            header.count = bigEndian(data_ + header.at + 1, sizeBytes);
            header.at += 1 + sizeBytes;
        }
        return header;
    }

    // Kinds 0xA to 0xC name one object per entry and 0xD names two, a key and a value. Every other
    // kind names none, and references() returns an empty list for it.
    static std::uint64_t referencesPerEntry(unsigned kind) {
        if (kind == 0xA || kind == 0xB || kind == 0xC) return 1;
        return kind == 0xD ? 2 : 0;
    }

    // The objects a container names (a dictionary's keys, then its values),
    // read in place; none for scalars. Each still has to be checked
    // against count().
    struct References {
        const unsigned char* at = nullptr;
        std::uint64_t size = 0;
        unsigned width = 0;
        // The i-th reference, `width` bytes wide and big-endian.
        std::uint64_t operator[](std::uint64_t i) const { return bigEndian(at + i * width, width); }
    };
    // None for a table that points outside the file.
    std::optional<References> references(std::uint64_t object) const {
        const auto found = header(object);
        if (!found) return std::nullopt;
        const std::uint64_t perEntry = referencesPerEntry(found->kind);
        if (perEntry == 0) return References{};
        // The entry start never passes table_, so this division checks that count * perEntry
        // references fit before the offset table without the product overflowing.
        if (found->count > (table_ - found->at) / refBytes_ / perEntry) return std::nullopt;
        return References{data_ + found->at, found->count * perEntry, refBytes_};
    }

    // Bytes of the object area; none past it.
    const unsigned char* bytes(std::uint64_t at, std::uint64_t length) const {
        // Two comparisons rather than at + length, so a huge length cannot wrap past the check.
        if (at > table_ || length > table_ - at) return nullptr;
        return data_ + at;
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    unsigned offsetBytes_ = 0;
    unsigned refBytes_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0;
};

// Every object's expanded size and depth, each worked out once.
class BinaryMeasure {
public:
    // One State per object, indexed by object number; the top is visited first.
    BinaryMeasure(const BinaryTables& tables, const Limits& limits)
        : tables_(tables), limits_(limits), state_(tables.count()) {}

    std::optional<Shape> run() {
        if (!visit(tables_.top(), 0)) return std::nullopt;
        const auto& top = state_[tables_.top()];
        return Shape{top.nodes, top.depth};
    }

private:
    enum class Mark : std::uint8_t { unseen, open, done };
    struct State {
        Mark mark = Mark::unseen;
        std::size_t nodes = 0;
        int depth = 0;
    };

    // Depth first with memoised results. A shared object is measured once, but its nodes are added
    // to every parent, so sizes match the fully expanded tree. An array holding two references to
    // the same one-item array counts 1 + 2 + 2 = 5 nodes. Marking the object open before
    // descending turns any reference back to an ancestor into a failure.
    bool visit(std::uint64_t object, int level) {
        State& state = state_[object];
        if (state.mark == Mark::done) return true;
        if (state.mark == Mark::open) return false;  // a cycle
        // `level` is the path length from the top, so this stops deep recursion before any depth
        // is known.
        if (level > limits_.maxDepth) return false;
        state.mark = Mark::open;
        const auto refs = tables_.references(object);
        if (!refs) return false;
        std::size_t nodes = 1;
        int depth = 0;
        for (std::uint64_t i = 0; i < refs->size; ++i) {
            const std::uint64_t ref = (*refs)[i];
            if (ref >= tables_.count() || !visit(ref, level + 1)) return false;
            const State& child = state_[ref];
            nodes += child.nodes;
            if (nodes > limits_.maxNodes) return false;
            depth = std::max(depth, child.depth + 1);
        }
        State& done = state_[object];
        done.mark = Mark::done;
        done.nodes = nodes;
        done.depth = depth;
        // Depth counts upward from the leaves (a scalar is 0), so an object reached first at a
        // shallow level is still refused when its subtree is too deep.
        return depth <= limits_.maxDepth;
    }

    const BinaryTables& tables_;
    const Limits& limits_;
    std::vector<State> state_;
};

// UTF-16 big-endian as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUTF16(const unsigned char* at, std::uint64_t units) {
    std::string out;
    out.reserve(units * 3);
    for (std::uint64_t i = 0; i < units; ++i) {
        char32_t c = static_cast<char32_t>(bigEndian(at + 2 * i, 2));
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const auto low = static_cast<char32_t>(bigEndian(at + 2 * i + 2, 2));
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                // Only the high surrogate is replaced; the unit after it is read on its own in the
                // next turn.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            // A lone low surrogate, or a high one in the last unit.
            c = 0xFFFD;
        }
        text::utf8::append(out, c);
    }
    return out;
}

// The binary form read by us rather than libplist: libplist 2.2 spends most
// of a large archive's time zeroing allocations, several times what the
// whole reading of ours costs. Every value counts against the limits as it
// is made, so shared objects, cycles (endless depth) and deep nesting end
// the reading as the measure would refuse them.
class BinaryDecoder {
public:
    BinaryDecoder(const BinaryTables& tables, const Limits& limits) : tables_(tables), limits_(limits) {}

    // Every decoded object counts, so a shared object counts once for each place it appears.
    // Cycles therefore end on the node or level limit instead of recursing forever. The bound on
    // `object` covers the top object as well as every container reference.
    std::optional<Value> decode(std::uint64_t object, int level = 0) {
        if (object >= tables_.count() || level > limits_.maxDepth || ++nodes_ > limits_.maxNodes) return std::nullopt;
        const auto header = tables_.header(object);
        if (!header) return std::nullopt;
        switch (header->kind) {
            case 0x0:
                // Low nibbles 0x8 and 0x9 are false and true; any other kind-0 marker becomes
                // Other.
                if (header->low == 0x8 || header->low == 0x9) return Value{header->low == 0x9};
                return Value{Other{}};
            case 0x1: {
                const std::uint64_t length = 1ull << header->low;
                const auto* at = tables_.bytes(header->at, length);
                if (!at || length > 16) return std::nullopt;
                // 16-byte integers keep their low 64 bits; shorter ones are unsigned
                // but for the 8-byte form, which is two's complement.
                const std::uint64_t bits = length == 16 ? bigEndian(at + 8, 8) : bigEndian(at, length);
                return Value{static_cast<std::int64_t>(bits)};
            }
            case 0x2: {
                const std::uint64_t length = 1ull << header->low;
                const auto* at = tables_.bytes(header->at, length);
                if (!at || (length != 4 && length != 8)) return std::nullopt;
                const std::uint64_t bits = bigEndian(at, length);
                // Four-byte reals are single-precision and widened; eight-byte ones are copied bit
                // for bit into a double.
                if (length == 4) {
                    float single;
                    const auto narrow = static_cast<std::uint32_t>(bits);
                    std::memcpy(&single, &narrow, sizeof single);
                    return Value{static_cast<double>(single)};
                }
                double real;
                std::memcpy(&real, &bits, sizeof real);
                return Value{real};
            }
            case 0x5: {
                // The count is a byte length, and the bytes are copied unchanged.
                const auto* at = tables_.bytes(header->at, header->count);
                if (!at) return std::nullopt;
                return Value{std::string(reinterpret_cast<const char*>(at), header->count)};
            }
            case 0x6: {
                // The count is in UTF-16 units of two bytes each; the guard keeps the doubling
                // from wrapping.
                if (header->count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
                const auto* at = tables_.bytes(header->at, header->count * 2);
                if (!at) return std::nullopt;
                return Value{fromUTF16(at, header->count)};
            }
            case 0x8: {
                // The length is low + 1, so from 1 to 16 bytes, of which only up to 8 are
                // accepted.
                const std::uint64_t length = header->low + 1;
                const auto* at = tables_.bytes(header->at, length);
                if (!at || length > 8) return std::nullopt;
                return Value{Uid{bigEndian(at, length)}};
            }
            case 0xA:
            case 0xB:
            case 0xC:
            // Kinds 0xA to 0xC all become an Array.
            case 0xD: return container(object, header->kind == 0xD, level);
            default: return Value{Other{}};  // dates, data
        }
    }

private:
    // A dictionary's references list all keys and then all values, so entry i pairs refs[i] with
    // refs[entries + i]; two entries come as k0 k1 v0 v1. A key that is not text ends the whole
    // decode. Each child counts against the limits through decode().
    std::optional<Value> container(std::uint64_t object, bool dictionary, int level) {
        const auto refs = tables_.references(object);
        if (!refs) return std::nullopt;
        if (!dictionary) {
            Array array;
            // references() bounded the count by the file's size, so this reservation cannot be
            // larger than the data behind it.
            array.reserve(refs->size);
            for (std::uint64_t i = 0; i < refs->size; ++i) {
                auto item = decode((*refs)[i], level + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return Value{std::move(array)};
        }
        const std::uint64_t entries = refs->size / 2;
        Dictionary entriesOut;
        entriesOut.reserve(entries);
        for (std::uint64_t i = 0; i < entries; ++i) {
            auto key = decode((*refs)[i], level + 1);
            if (!key || !key->string()) return std::nullopt;  // keys are texts
            auto item = decode((*refs)[entries + i], level + 1);
            if (!item) return std::nullopt;
            entriesOut.push_back({std::get<std::string>(std::move(key->value)), std::move(*item)});
        }
        return Value{std::move(entriesOut)};
    }

    const BinaryTables& tables_;
    const Limits& limits_;
    std::size_t nodes_ = 0;
};

// Start tags and their nesting, with comments, processing instructions,
// declarations and character data skipped and quoted attribute values read
// through, as an XML reader sees them.
std::optional<Shape> measureXML(std::string_view text, const Limits& limits) {
    Shape shape;
    int depth = 0;
    std::size_t at = 0;
    const auto skipPast = [&](std::string_view end) {
        const auto found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // A stray end tag never takes depth below zero.
            depth = std::max(0, depth - 1);
            skipPast(">");
        } else {
            // Walks to the tag's '>' while skipping quoted attribute values, so a '>' inside
            // quotes does not end it.
            ++at;
            char quote = 0;
            bool closed = false;
            for (; at < text.size(); ++at) {
                const char c = text[at];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    // An empty-element tag such as <true/> counts as a node but opens no level.
                    closed = text[at - 1] == '/';
                    ++at;
                    break;
                }
            }
            // The count is checked during the scan, so an oversized text stops early.
            if (++shape.nodes > limits.maxNodes) return std::nullopt;
            if (!closed) shape.depth = std::max(shape.depth, ++depth);
        }
    }
    // <plist> itself wraps the top value without being one of its levels.
    shape.depth = std::max(0, shape.depth - 1);
    if (shape.depth > limits.maxDepth) return std::nullopt;
    return shape;
}

// Frees a libplist tree through plist_free when an OwnedPlist leaves scope.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

// Copies libplist's text by its reported length; a null pointer yields an empty string.
std::string stringOf(plist_t node) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, length) : std::string();
}

class Converter {
public:
    explicit Converter(const Limits& limits) : limits_(limits) {}

    // Counts nodes and levels the same way BinaryDecoder does, so both forms meet the same Limits.
    std::optional<Value> convert(plist_t node, int depth) {
        if (++nodes_ > limits_.maxNodes || depth > limits_.maxDepth) return std::nullopt;
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                std::uint8_t flag = 0;
                plist_get_bool_val(node, &flag);
                return Value{flag != 0};
            }
            case PLIST_UINT: {
                std::uint64_t number = 0;
                plist_get_uint_val(node, &number);
                // Negative integers come back in two's complement.
                return Value{static_cast<std::int64_t>(number)};
            }
            case PLIST_REAL: {
                double number = 0;
                plist_get_real_val(node, &number);
                return Value{number};
            }
            case PLIST_STRING: return Value{stringOf(node)};
            case PLIST_UID: {
                std::uint64_t index = 0;
                plist_get_uid_val(node, &index);
                return Value{Uid{index}};
            }
            case PLIST_ARRAY: {
                // By iterator: libplist finds an item by index from the front.
                Array array;
                array.reserve(plist_array_get_size(node));
                plist_array_iter iterator = nullptr;
                plist_array_new_iter(node, &iterator);
                // Without an iterator the array is treated as empty.
                if (!iterator) return Value{std::move(array)};
                // Frees the iterator on every exit, including the early failure return.
                std::unique_ptr<void, decltype(&std::free)> owned(iterator, &std::free);
                for (;;) {
                    plist_t item = nullptr;
                    plist_array_next_item(node, iterator, &item);
                    if (!item) break;
                    auto converted = convert(item, depth + 1);
                    if (!converted) return std::nullopt;
                    array.push_back(std::move(*converted));
                }
                return Value{std::move(array)};
            }
            case PLIST_DICT: {
                Dictionary dictionary;
                plist_dict_iter iterator = nullptr;
                plist_dict_new_iter(node, &iterator);
                if (!iterator) return Value{std::move(dictionary)};
                std::unique_ptr<void, decltype(&std::free)> owned(iterator, &std::free);
                for (;;) {
                    char* key = nullptr;
                    plist_t item = nullptr;
                    plist_dict_next_item(node, iterator, &key, &item);
                    // A null item ends the dictionary; the key is still freed.
                    if (!item) {
                        std::free(key);
                        break;
                    }
                    // A null key becomes an empty name.
                    std::string name = key ? key : "";
                    std::free(key);
                    // Keys count as nodes here as they do in BinaryDecoder, where each key is an
                    // object of its own.
                    ++nodes_;  // the key
                    auto converted = convert(item, depth + 1);
                    if (!converted) return std::nullopt;
                    dictionary.push_back({std::move(name), std::move(*converted)});
                }
                return Value{std::move(dictionary)};
            }
            // Dates, data and other types become Other.
            default: return Value{Other{}};
        }
    }

private:
    const Limits& limits_;
    std::size_t nodes_ = 0;
};

}  // namespace

// Linear scan that returns the first entry with the key when keys repeat; nullptr for a value that
// is not a dictionary or has no such key.
const Value* Value::find(std::string_view key) const {
    const auto* entries = dictionary();
    if (!entries) return nullptr;
    for (const auto& entry : *entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

// A list that starts with the binary magic but fails to open is refused rather than scanned as
// XML.
std::optional<Shape> measure(std::string_view bytes, const Limits& limits) {
    if (auto tables = BinaryTables::open(bytes)) return BinaryMeasure(*tables, limits).run();
    if (bytes.starts_with(kBinaryMagic)) return std::nullopt;
    return measureXML(bytes, limits);
}

std::optional<Value> parse(std::string_view bytes, const Limits& limits) {
    // plist_from_memory takes a 32-bit length, so longer input is refused.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The binary path skips measure(), since BinaryDecoder applies the limits while it builds the
    // value.
    if (const auto tables = BinaryTables::open(bytes)) return BinaryDecoder(*tables, limits).decode(tables->top());
    // XML has no U+0000, and libplist asserts (ending the process) on a text
    // whose length its own strlen disagrees with.
    if (bytes.starts_with(kBinaryMagic) || bytes.find('\0') != std::string_view::npos || !measure(bytes, limits))
        return std::nullopt;
    // Measuring first means libplist only ever builds a tree that already fits the limits.
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // No root means libplist could not parse the text.
    if (!root) return std::nullopt;
    OwnedPlist owned(root);
    // `owned` frees libplist's tree once convert() has copied it into the Value.
    return Converter(limits).convert(root, 0);
}

}  // namespace veltrane::plist
