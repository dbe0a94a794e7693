/*
 * Reads property lists into Value trees. parse() chooses a reader with detect_format(). Binary
 * input must first pass BinaryCheck, which walks the object graph and refuses cycles, excess
 * depth, excess expanded size and bad dictionary keys. XML input is refused if it holds a NUL
 * byte, and is then scanned by check_xml_nesting. Both forms then go to parse_with_libplist, which
 * loads libplist on first use through g_plist and hands the tree to Converter; Converter applies
 * kMaxDepth and kMaxValues again while it builds Values. The text form goes to detail::parse_text,
 * and read_file() adds file reading and error texts that name the path.
 */
#include "platform/plist.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <plist/plist.h>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/plist_text.hpp"
#include "platform/shared_library.hpp"

namespace halvix::platform::plist {

namespace {

namespace utf8 = common::utf8;
namespace fs = std::filesystem;

// Six bytes are enough to pick the binary reader. BinaryCheck then demands the full version, so
// "bplist" followed by any other version is reported as unsupported rather than read as text.
constexpr std::string_view kBinaryMagic = "bplist";
constexpr std::string_view kBinaryMagicAndVersion = "bplist00";
// Removed before XML detection, before the NUL check, nesting scan and libplist parse, and before
// the text parser. It is never removed from binary input, because detect_format tests for binary
// before stripping.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Seconds from the Unix epoch to 2001-01-01T00:00:00Z, where property-list dates count from.
constexpr std::int64_t kReferenceDateUnixSeconds = 978'307'200;

// Joins the lambdas into one visitor so that std::visit in Value::kind() can pick a Kind for each
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Removes only one leading mark; a second mark stays part of the content.
std::string_view strip_byte_order_mark(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    return bytes;
}

// --- Binary form: structural check before libplist sees the bytes -------------
//
// libplist expands a binary list into a tree without limits and aborts on some
// malformed dictionaries (a key that is not a string, or a UTF-16 key holding
// U+0000). This walk refuses such files first: it follows the object references
// from the top object with an explicit stack, refuses cycles, nesting deeper than
// kMaxDepth and trees of more than kMaxValues values, and checks every dictionary
// key.

class BinaryCheck {
public:
    // Keeps only a view, so the bytes must stay alive until run() returns.
    explicit BinaryCheck(std::string_view bytes) : b_(bytes) {}

    std::expected<void, std::string> run() {
        if (!b_.starts_with(kBinaryMagicAndVersion)) {
            return fail("unsupported binary property list version");
        }
        // The trailer is the last 32 bytes. Byte 6 is the offset width and byte 7 the reference
        // width, followed by three big-endian 64-bit fields: object count, top object index and
        // offset-table position.
        constexpr std::size_t kTrailer = 32;
        // Requires the header, the trailer and at least one byte between them, so the fixed
        // trailer reads below stay inside the view.
        if (b_.size() < kBinaryMagicAndVersion.size() + kTrailer + 1) return fail("binary property list is truncated");
        const std::size_t trailer = b_.size() - kTrailer;
        offset_size_ = byte(trailer + 6);
        ref_size_ = byte(trailer + 7);
        const std::uint64_t count = big_endian(trailer + 8, 8);
        const std::uint64_t root = big_endian(trailer + 16, 8);
        const std::uint64_t table = big_endian(trailer + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
            return fail("binary property list has an invalid trailer");
        }
        // The table must start after the header, and its count entries of offset_size_ bytes must
        // fit before the trailer; dividing instead of multiplying avoids overflow. Example: a
        // 100-byte file has its trailer at 68, so a table at 50 with 2-byte offsets allows at most
        // (68-50)/2 = 9 objects.
        if (count == 0 || root >= count || table < kBinaryMagicAndVersion.size() || table > trailer ||
            count > (trailer - table) / offset_size_) {
            return fail("binary property list has an invalid offset table");
        }
        // Everything before the offset table is the object area. Object offsets, lengths and
        // reference runs are checked against this end, not against the file size.
        objects_end_ = static_cast<std::size_t>(table);
        offsets_.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            // No per-entry bounds check is needed, because the count check above keeps the whole
            // table between its start and the trailer.
            const std::uint64_t offset = big_endian(objects_end_ + i * offset_size_, offset_size_);
            if (offset < kBinaryMagicAndVersion.size() || offset >= objects_end_) {
                return fail("binary property list has an object outside its object area");
            }
            offsets_[i] = static_cast<std::size_t>(offset);
        }
        // Only objects reachable from the root are checked; an object that nothing refers to is
        // never inspected.
        return walk(static_cast<std::size_t>(root));
    }

private:
    // The parts of one object that the walk needs: the type, the element count or byte length, and
    // where its contents start.
    struct Object {
        unsigned type = 0;        // high nibble of the marker
        std::size_t count = 0;    // length, or number of references
        std::size_t payload = 0;  // offset of the first byte after the marker and length
    };

    // One object on the current path: its index, how many references it has (a dictionary's keys
    // and values both count), the next reference to follow, and the size of its expanded subtree
    // so far, starting at 1 for itself.
    struct Frame {
        std::size_t object;
        std::size_t children;
        std::size_t next = 0;
        std::size_t total = 1;
    };

    static std::unexpected<std::string> fail(std::string_view what) { return std::unexpected(std::string(what)); }

    [[nodiscard]] unsigned byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }

    // Example: bytes 01 02 at width 2 give 0x0102 = 258. Callers make sure all width bytes lie
    // inside the view.
    [[nodiscard]] std::uint64_t big_endian(std::size_t at, std::size_t width) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | byte(at + i);
        return v;
    }

    // offsets_[index] was checked in run() to lie inside the object area, so the marker byte can
    // always be read.
    std::expected<Object, std::string> object(std::size_t index) const {
        std::size_t at = offsets_[index];
        const unsigned marker = byte(at);
        Object obj{marker >> 4, marker & 0x0Fu, at + 1};
        // For these types the low nibble is a length; the value 0xF there means the real length
        // follows as an integer object.
        const bool has_length = obj.type == 0x4 || obj.type == 0x5 || obj.type == 0x6 || obj.type == 0xA ||
                                obj.type == 0xC || obj.type == 0xD;
        if (has_length && obj.count == 0x0F) {
            // The length follows as an integer object: 0x1n and 2^n bytes.
            if (obj.payload >= objects_end_) return fail("binary property list is truncated");
            const unsigned int_marker = byte(obj.payload);
            // Only nibbles 0 to 3 are accepted, which gives widths of 1, 2, 4 or 8 bytes and keeps
            // big_endian within 64 bits.
            if ((int_marker >> 4) != 0x1 || (int_marker & 0x0Fu) > 3) {
                return fail("binary property list has an invalid length");
            }
            // Example: marker 0x5F followed by 0x11 gives width 2. The length comes from the next
            // two bytes, and payload moves 3 bytes forward.
            const std::size_t width = std::size_t{1} << (int_marker & 0x0Fu);
            if (obj.payload + 1 + width > objects_end_) return fail("binary property list is truncated");
            const std::uint64_t length = big_endian(obj.payload + 1, width);
            // A length larger than the object area can never fit. Refusing it here also keeps the
            // value within size_t before the cast.
            if (length > objects_end_) return fail("binary property list has an invalid length");
            obj.count = static_cast<std::size_t>(length);
            obj.payload += 1 + width;
        }
        // Bytes per counted element: two per UTF-16 unit for 0x6, one reference for 0xA and 0xC,
        // and a key plus a value reference for 0xD. Leaves get 0 and have no bound here.
        std::size_t unit = 0;
        switch (obj.type) {
            case 0x6: unit = 2; break;
            case 0xA:
            case 0xC: unit = ref_size_; break;
            case 0xD: unit = 2 * ref_size_; break;
            default: unit = 0; break;  // leaves are left to libplist
        }
        // Tests payload + count * unit <= objects_end_ without multiplying. Example: with
        // ref_size_ 1, a dictionary of 3 pairs needs 6 bytes after its payload.
        if (unit != 0 && (obj.payload > objects_end_ || obj.count > (objects_end_ - obj.payload) / unit)) {
            return fail("binary property list is truncated");
        }
        return obj;
    }

    // A dictionary lists all key references and then all value references. Keys are followed as
    // children too, so they count toward totals and toward cycle detection.
    [[nodiscard]] static std::size_t child_count(const Object& obj) {
        if (obj.type == 0xA || obj.type == 0xC) return obj.count;
        if (obj.type == 0xD) return 2 * obj.count;
        return 0;
    }

    std::expected<std::size_t, std::string> child(const Object& obj, std::size_t i) const {
        // Callers pass i below child_count(obj), and object() has already checked that the whole
        // reference run lies inside the area.
        const std::uint64_t ref = big_endian(obj.payload + i * ref_size_, ref_size_);
        if (ref >= offsets_.size()) return fail("binary property list refers to a missing object");
        return static_cast<std::size_t>(ref);
    }

    // Keys of type 0x5 are accepted as they are. Keys of type 0x6 are refused if any 2-byte unit
    // is zero, and keys of any other type are refused.
    std::expected<void, std::string> check_key(std::size_t index) const {
        auto key = object(index);
        HALVIX_TRY(key);
        if (key->type == 0x5) return {};
        if (key->type != 0x6) return fail("binary property list has a dictionary key that is not a string");
        for (std::size_t i = 0; i < key->count; ++i) {
            if (byte(key->payload + 2 * i) == 0 && byte(key->payload + 2 * i + 1) == 0) {
                return fail("binary property list has a dictionary key holding U+0000");
            }
        }
        return {};
    }

    std::expected<void, std::string> push(std::size_t index, std::vector<Frame>& stack) {
        // The stack is the path from the root. It can hold at most kMaxDepth + 1 frames, so the
        // root is at depth 0 and the deepest allowed value is at depth 256, the same limit
        // Converter applies.
        if (stack.size() > kMaxDepth) return fail("property list is nested too deeply");
        auto obj = object(index);
        HALVIX_TRY(obj);
        // A dictionary's keys are checked when the dictionary is first reached, before any of its
        // children are walked.
        if (obj->type == 0xD) {
            for (std::size_t i = 0; i < obj->count; ++i) {
                auto key = child(*obj, i);
                HALVIX_TRY(key);
                if (auto checked = check_key(*key); !checked) return checked;
            }
        }
        // While an object is on the path, any reference back to it is a cycle.
        state_[index] = kOnPath;
        stack.push_back(Frame{index, child_count(*obj)});
        return {};
    }

    std::expected<void, std::string> walk(std::size_t root) {
        // expanded_ keeps the subtree size of each finished object, indexed like offsets_ and
        // state_.
        state_.assign(offsets_.size(), kUnseen);
        expanded_.assign(offsets_.size(), 0);
        std::vector<Frame> stack;
        if (auto pushed = push(root, stack); !pushed) return pushed;
        while (!stack.empty()) {
            // This is a reference into the vector. push() may reallocate it, so every branch that
            // pushes ends with continue, and the loop reads back() again.
            Frame& top = stack.back();
            if (top.next < top.children) {
                auto obj = object(top.object);
                HALVIX_TRY(obj);
                auto next = child(*obj, top.next++);
                HALVIX_TRY(next);
                if (state_[*next] == kOnPath) return fail("binary property list refers to itself");
                // A finished shared object is not walked again; its expanded size is added
                // instead. Example: one array of 1000 values referenced 300 times from the root
                // adds 300 × 1001, which exceeds kMaxValues.
                if (state_[*next] == kDone) {
                    top.total += expanded_[*next];
                    if (top.total > kMaxValues) return fail("property list has too many values");
                    continue;
                }
                if (auto pushed = push(*next, stack); !pushed) return pushed;
                continue;
            }
            // The frame is copied because top would dangle after pop_back.
            const Frame done = top;
            stack.pop_back();
            state_[done.object] = kDone;
            expanded_[done.object] = done.total;
            if (!stack.empty()) {
                // The parent takes in the whole subtree of the finished child, so the root's total
                // is the size of the tree libplist would build.
                stack.back().total += done.total;
                if (stack.back().total > kMaxValues) return fail("property list has too many values");
            }
        }
        return {};
    }

    // Per-object walk states kept in state_: not reached yet, on the current path, and finished
    // with a known subtree size.
    static constexpr std::uint8_t kUnseen = 0;
    static constexpr std::uint8_t kOnPath = 1;
    static constexpr std::uint8_t kDone = 2;

    std::string_view b_;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
    std::size_t objects_end_ = 0;
    std::vector<std::size_t> offsets_;
    std::vector<std::uint8_t> state_;
    std::vector<std::size_t> expanded_;
};

// --- libplist, loaded on first use ----------------------------------------------

// Loaded when the first property list is read rather than linked, so the
// command-line modes that read none start without it.
struct PlistApi {
    // decltype gives each pointer the exact signature of its header declaration, so calls through
    // it are type-checked against the header without linking the library.
    decltype(&::plist_free) free = nullptr;
    decltype(&::plist_get_node_type) get_node_type = nullptr;
    decltype(&::plist_get_string_ptr) get_string_ptr = nullptr;
    decltype(&::plist_get_bool_val) get_bool_val = nullptr;
    decltype(&::plist_get_real_val) get_real_val = nullptr;
    decltype(&::plist_get_date_val) get_date_val = nullptr;
    decltype(&::plist_get_data_ptr) get_data_ptr = nullptr;
    decltype(&::plist_get_uid_val) get_uid_val = nullptr;
    decltype(&::plist_get_uint_val) get_uint_val = nullptr;
    decltype(&::plist_new_uint) new_uint = nullptr;
    decltype(&::plist_compare_node_value) compare_node_value = nullptr;
    decltype(&::plist_dict_new_iter) dict_new_iter = nullptr;
    decltype(&::plist_dict_next_item) dict_next_item = nullptr;
    decltype(&::plist_array_new_iter) array_new_iter = nullptr;
    decltype(&::plist_array_next_item) array_next_item = nullptr;
    decltype(&::plist_from_bin) from_bin = nullptr;
    decltype(&::plist_from_xml) from_xml = nullptr;
};

std::expected<PlistApi, std::string> load_plist() {
    auto library = shared_library::SharedLibrary::open({"libplist-2.0.so.3", "libplist-2.0.so"});
    // A failure to open the library is returned as this function's error text.
    HALVIX_TRY(library);
    PlistApi api;
    // All binds share one error text and every bind is attempted. If the text is non-empty
    // afterwards, the load fails, so no partly bound PlistApi is returned.
    std::string error;
    library->bind(api.free, "plist_free", error);
    library->bind(api.get_node_type, "plist_get_node_type", error);
    library->bind(api.get_string_ptr, "plist_get_string_ptr", error);
    library->bind(api.get_bool_val, "plist_get_bool_val", error);
    library->bind(api.get_real_val, "plist_get_real_val", error);
    library->bind(api.get_date_val, "plist_get_date_val", error);
    library->bind(api.get_data_ptr, "plist_get_data_ptr", error);
    library->bind(api.get_uid_val, "plist_get_uid_val", error);
    library->bind(api.get_uint_val, "plist_get_uint_val", error);
    library->bind(api.new_uint, "plist_new_uint", error);
    library->bind(api.compare_node_value, "plist_compare_node_value", error);
    library->bind(api.dict_new_iter, "plist_dict_new_iter", error);
    library->bind(api.dict_next_item, "plist_dict_next_item", error);
    library->bind(api.array_new_iter, "plist_array_new_iter", error);
    library->bind(api.array_next_item, "plist_array_next_item", error);
    library->bind(api.from_bin, "plist_from_bin", error);
    library->bind(api.from_xml, "plist_from_xml", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return api;
}

// Every caller reaches the library through loaded_plist(), which takes its result from this object
// built with load_plist.
shared_library::Loaded<PlistApi> g_plist(load_plist);

const std::expected<PlistApi, std::string>& loaded_plist() { return g_plist.load(); }

// Only called once loaded_plist() has succeeded.
const PlistApi& plist_api() { return *loaded_plist(); }

// --- libplist tree to Value ----------------------------------------------------

struct PlistFree {
    // Reached only for nodes that libplist built after loaded_plist() succeeded, so plist_api() is
    // valid here.
    void operator()(void* node) const { plist_api().free(node); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

// Releases the iterators and keys that libplist hands out with std::free.
struct FreeWithFree {
    void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

// Meant for one conversion: values_ counts every value across the whole tree, so kMaxValues limits
// the total, while depth is tracked per path.
class Converter {
public:
    std::expected<Value, std::string> convert(plist_t node, std::size_t depth) {
        // The root has depth 0. A value inside 256 nested containers is accepted, and one more
        // level is refused.
        if (depth > kMaxDepth) return std::unexpected(std::string("property list is nested too deeply"));
        if (++values_ > kMaxValues) return std::unexpected(std::string("property list has too many values"));
        switch (plist_api().get_node_type(node)) {
            case PLIST_DICT: return convert_dict(node, depth);
            case PLIST_ARRAY: return convert_array(node, depth);
            case PLIST_STRING: {
                std::uint64_t length = 0;
                const char* text = plist_api().get_string_ptr(node, &length);
                if (text == nullptr) return Value(std::string());
                // Uses the reported length, so embedded U+0000 is kept; invalid sequences are
                // replaced.
                return Value(utf8::to_valid(std::string_view(text, static_cast<std::size_t>(length))));
            }
            case PLIST_BOOLEAN: {
                std::uint8_t v = 0;
                // v starts at 0, so if libplist writes nothing the value reads as false.
                plist_api().get_bool_val(node, &v);
                return Value(v != 0);
            }
            case PLIST_UINT: return convert_integer(node);
            case PLIST_REAL: {
                double v = 0;
                plist_api().get_real_val(node, &v);
                return Value(v);
            }
            case PLIST_DATE: {
                std::int32_t seconds = 0;
                std::int32_t micros = 0;
                plist_api().get_date_val(node, &seconds, &micros);
                // Example: seconds 0 and micros 500000 give Unix time 978307200 plus half a
                // second, that is 2001-01-01T00:00:00.5Z. Negative seconds give dates before 2001.
                const auto time = common::time::from_unix_seconds(kReferenceDateUnixSeconds + seconds) +
                                  std::chrono::microseconds(micros);
                return Value(Date{time});
            }
            case PLIST_DATA: {
                std::uint64_t length = 0;
                const char* bytes = plist_api().get_data_ptr(node, &length);
                Data data;
                if (bytes != nullptr) {
                    // The bytes are copied, so the Value does not point into the libplist tree
                    // that is freed after conversion.
                    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
                    data.bytes.assign(first, first + length);
                }
                return Value(std::move(data));
            }
            case PLIST_UID: {
                std::uint64_t v = 0;
                plist_api().get_uid_val(node, &v);
                return Value(Uid{v});
            }
            default: return std::unexpected(std::string("property list holds a value of unknown type"));
        }
    }

private:
    static Value convert_integer(plist_t node) {
        std::uint64_t bits = 0;
        plist_api().get_uint_val(node, &bits);
        // Example: bits 5 become int64 5. Bits 0xFFFFFFFFFFFFFFFF become -1 if the narrow node
        // compares unequal, and the unsigned 18446744073709551615 otherwise.
        if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value(static_cast<std::int64_t>(bits));
        }
        // libplist keeps negative numbers as their 64 bits and marks unsigned
        // numbers above the signed range with a wider length, which the
        // comparison with a fresh (narrow) node tells apart.
        const OwnedPlist narrow(plist_api().new_uint(bits));
        if (plist_api().compare_node_value(narrow.get(), node) != 0) return Value(static_cast<std::int64_t>(bits));
        return Value(bits);
    }

    std::expected<Value, std::string> convert_dict(plist_t node, std::size_t depth) {
        Dictionary dict;
        plist_dict_iter raw_iter = nullptr;
        plist_api().dict_new_iter(node, &raw_iter);
        // The iterator is owned from here, so it is freed on every return, including when a child
        // fails.
        const std::unique_ptr<void, FreeWithFree> iter(raw_iter);
        while (true) {
            char* raw_key = nullptr;
            plist_t item = nullptr;
            plist_api().dict_next_item(node, iter.get(), &raw_key, &item);
            // The key is taken into ownership before the end test, so a key handed out by the last
            // call is freed too.
            const std::unique_ptr<char, FreeWithFree> key(raw_key);
            if (item == nullptr) break;
            auto value = convert(item, depth + 1);
            if (!value) return value;
            // A null key becomes the empty key. insert_or_assign keeps the later value when two
            // keys are equal after UTF-8 repair.
            dict.insert_or_assign(utf8::to_valid(key ? std::string_view(key.get()) : std::string_view()),
                                  std::move(*value));
        }
        return Value(std::move(dict));
    }

    std::expected<Value, std::string> convert_array(plist_t node, std::size_t depth) {
        Array items;
        plist_array_iter raw_iter = nullptr;
        plist_api().array_new_iter(node, &raw_iter);
        const std::unique_ptr<void, FreeWithFree> iter(raw_iter);
        while (true) {
            plist_t item = nullptr;
            plist_api().array_next_item(node, iter.get(), &item);
            if (item == nullptr) break;
            auto value = convert(item, depth + 1);
            if (!value) return value;
            items.push_back(std::move(*value));
        }
        return Value(std::move(items));
    }

    std::size_t values_ = 0;
};

std::expected<Value, std::string> parse_with_libplist(std::string_view bytes, Format format) {
    // The check order matters: a library that cannot be loaded yields its load error before any
    // size check or parsing.
    if (const auto& loaded = loaded_plist(); !loaded) return std::unexpected(loaded.error());
    // libplist takes a 32-bit length, so larger inputs are refused rather than truncated by the
    // cast below.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string("property list is too large"));
    }
    plist_t raw = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (format == Format::binary) {
        plist_api().from_bin(bytes.data(), length, &raw);
    } else {
        plist_api().from_xml(bytes.data(), length, &raw);
    }
    // The root is owned from here, so the tree is freed on every return, including after a failed
    // conversion.
    const OwnedPlist root(raw);
    if (!root) {
        return std::unexpected(std::string(format == Format::binary ? "not a valid binary property list"
                                                                    : "not a valid XML property list"));
    }
    // A fresh Converter starts its value count at zero for each parse.
    return Converter().convert(root.get(), 0);
}

// --- XML form: nesting check before libplist sees the text ---------------------
//
// libplist builds the whole tree of an XML list before it can be checked, and
// frees it recursively, once per level: a deeply nested list under the size limit
// overflows the stack. This scan counts element nesting first. Value nesting is at
// most the element nesting minus the <plist> wrapper and the value's own element,
// so a list refused here is one that the tree conversion would refuse too. What the
// scan cannot follow (an unterminated tag or comment) is left to libplist.
std::expected<void, std::string> check_xml_nesting(std::string_view xml) {
    // The <plist> wrapper and the value's own element add two levels. Example: a root <array>
    // inside <plist> reaches element depth 2 at value depth 0.
    constexpr std::size_t kMaxElementDepth = kMaxDepth + 2;
    const std::size_t n = xml.size();
    std::size_t depth = 0;
    std::size_t i = 0;
    // Returns n when the terminator is missing, which ends the scan and leaves the rest to
    // libplist.
    const auto skip_past = [&](std::size_t from, std::string_view end) {
        const std::size_t at = xml.find(end, from);
        return at == std::string_view::npos ? n : at + end.size();
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(i);
        // Comments, CDATA sections and processing instructions are skipped whole, so a '<' inside
        // them is never counted as a tag.
        if (rest.starts_with("<!--")) {
            i = skip_past(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skip_past(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A declaration such as DOCTYPE, with an optional [...] internal subset.
            std::size_t j = i + 2;
            // Markup declarations in an internal subset contain '>', so only a '>' outside
            // brackets and quotes ends the declaration.
            int brackets = 0;
            char quote = 0;
            for (; j < n; ++j) {
                const char c = xml[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    // A stray ']' never drives the count below zero.
                    if (brackets > 0) --brackets;
                } else if (c == '>' && brackets == 0) {
                    break;
                }
            }
            i = j < n ? j + 1 : n;
        } else if (rest.starts_with("</")) {
            // Names are not matched. Extra closing tags bottom out at zero instead of wrapping
            // around.
            if (depth > 0) --depth;
            i = skip_past(i + 2, ">");
        } else {
            // An ordinary start tag. Quoted attribute values are skipped so that a '>' inside them
            // does not end the tag.
            std::size_t j = i + 1;
            char quote = 0;
            for (; j < n; ++j) {
                const char c = xml[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // An unterminated tag stops the scan without error; libplist then decides.
            if (j >= n) return {};
            // A tag ending in "/>", such as <true/>, opens no level and is not counted.
            if (xml[j - 1] != '/' && ++depth > kMaxElementDepth) {
                return std::unexpected(std::string("property list is nested too deeply"));
            }
            i = j + 1;
        }
    }
    return {};
}

// Turns an errno value into the C library's message for it.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// "unknown" is returned only for a value that matches none of the enumerators.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::dictionary: return "dictionary";
        case Kind::array: return "array";
        case Kind::string: return "string";
        case Kind::integer: return "integer";
        case Kind::real: return "real";
        case Kind::boolean: return "boolean";
        case Kind::date: return "date";
        case Kind::data: return "data";
        case Kind::uid: return "uid";
    }
    return "unknown";
}

// Both integer alternatives map to Kind::integer, so callers cannot tell the stored type from
// kind() alone.
Kind Value::kind() const {
    return std::visit(Overloaded{
                          [](const Dictionary&) { return Kind::dictionary; },
                          [](const Array&) { return Kind::array; },
                          [](const std::string&) { return Kind::string; },
                          [](std::int64_t) { return Kind::integer; },
                          [](std::uint64_t) { return Kind::integer; },
                          [](double) { return Kind::real; },
                          [](bool) { return Kind::boolean; },
                          [](const Date&) { return Kind::date; },
                          [](const Data&) { return Kind::data; },
                          [](const Uid&) { return Kind::uid; },
                      },
                      storage_);
}

std::optional<std::int64_t> Value::as_int64() const {
    if (const auto* v = std::get_if<std::int64_t>(&storage_)) return *v;
    return std::nullopt;  // unsigned values are stored only when above the signed range
}

// Example: stored int64 7 gives 7, stored int64 -5 gives none, and a stored uint64 is returned as
// it is.
std::optional<std::uint64_t> Value::as_uint64() const {
    if (const auto* v = std::get_if<std::uint64_t>(&storage_)) return *v;
    if (const auto* v = std::get_if<std::int64_t>(&storage_); v != nullptr && *v >= 0) {
        return static_cast<std::uint64_t>(*v);
    }
    return std::nullopt;
}

std::optional<double> Value::as_real() const {
    if (const auto* v = std::get_if<double>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
    if (const auto* v = std::get_if<bool>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uid() const {
    if (const auto* v = std::get_if<Uid>(&storage_)) return v->value;
    return std::nullopt;
}

// Dictionary uses std::less<>, so a string_view key is looked up without building a std::string.
const Value* Value::find(std::string_view key) const {
    const auto* dict = as_dictionary();
    if (dict == nullptr) return nullptr;
    const auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

const std::string* Value::find_string(std::string_view key) const {
    const Value* member = find(key);
    return member == nullptr ? nullptr : member->as_string();
}

// Example: " \n<?xml" is XML, "{ a = b; }" is text, and empty input is text. The binary test uses
// the raw bytes, so a byte order mark before "bplist" leads to the text reader.
Format detect_format(std::string_view bytes) {
    if (bytes.starts_with(kBinaryMagic)) return Format::binary;
    std::string_view rest = strip_byte_order_mark(bytes);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v')) {
        rest.remove_prefix(1);
    }
    if (rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("<plist")) return Format::xml;
    return Format::text;
}

std::expected<Value, std::string> parse(std::string_view bytes) {
    switch (detect_format(bytes)) {
        case Format::binary:
            // The check sees the whole input with no stripping; libplist only sees bytes that
            // passed it.
            HALVIX_TRY(BinaryCheck(bytes).run());
            return parse_with_libplist(bytes, Format::binary);
        case Format::xml: {
            // The stripped view is used for the NUL test, the nesting scan and the parse, so the
            // mark never reaches libplist.
            const std::string_view xml = strip_byte_order_mark(bytes);
            // A NUL byte is never part of an XML document, and libplist would
            // carry it into a key and abort on it.
            if (xml.find('\0') != std::string_view::npos) {
                return std::unexpected(std::string("not a valid XML property list"));
            }
            HALVIX_TRY(check_xml_nesting(xml));
            return parse_with_libplist(xml, Format::xml);
        }
        case Format::text: return detail::parse_text(strip_byte_order_mark(bytes));
    }
    // Reached only for a Format value outside its enumerators.
    return std::unexpected(std::string("unknown property list format"));
}

std::expected<Value, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    // Symbolic links are followed; a file larger than max_bytes is refused by the reader.
    auto bytes = files::read_regular(path, {.max_bytes = max_bytes, .follow_links = true});
    if (!bytes) {
        const IoError& failure = bytes.error();
        // Any failure to open is reported by its errno text, whatever the cause.
        if (failure.step == IoError::Step::Open) {
            return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(failure.code.value())));
        }
        // A directory path and an invalid-argument failure are both reported as not being a
        // regular file.
        if (failure.code == std::errc::is_a_directory || failure.code == std::errc::invalid_argument) {
            return std::unexpected(fmt::format("{} is not a regular file", path.string()));
        }
        if (failure.code == std::errc::file_too_large) {
            return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
        }
        return std::unexpected(fmt::format("cannot read {}: {}", path.string(), errno_text(failure.code.value())));
    }

    auto value = parse(*bytes);
    // Parse errors are prefixed with the path, so a message reads like "<path>: property list is
    // nested too deeply".
    if (!value) return std::unexpected(fmt::format("{}: {}", path.string(), value.error()));
    return value;
}

}  // namespace halvix::platform::plist
