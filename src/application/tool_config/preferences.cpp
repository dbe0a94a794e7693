/*
 * Reads a property-list file with libplist into a map from each top-level key to its text, keeping
 * the key with no value when that value is not a string. Any failure to read or parse the file, or
 * a root that is not a dictionary, gives no result at all. The libplist node and every returned C
 * string are owned by unique_ptrs, which free them.
 */
#include "application/tool_config/preferences.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

#include "application/tool_config/read_file.hpp"

namespace halvix::application::tool_config::preferences {

namespace {

// The void element type lets plist_t, a pointer to void in libplist, be held directly.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CharFree {
    void operator()(char* text) const { std::free(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

}  // namespace

std::optional<Dictionary> read_dictionary(const std::filesystem::path& file) {
    auto bytes = read_file(file);
    // libplist takes a 32-bit length, so files of 4 GiB or more are refused along with empty or
    // unreadable ones.
    if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    plist_t raw = nullptr;
    // The return code is ignored; on failure raw stays null and the next check returns none.
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
    PlistPtr root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

    Dictionary dictionary;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    // If no iterator can be made, the result is an empty dictionary rather than none.
    if (iter == nullptr) return dictionary;
    for (;;) {
        char* raw_key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iter, &raw_key, &value);
        CharPtr key(raw_key);
        // A null key marks the end of the dictionary.
        if (!key) break;
        std::optional<std::string> text;
        if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            char* raw_text = nullptr;
            plist_get_string_val(value, &raw_text);
            CharPtr owned(raw_text);
            // A null text from libplist is stored as an empty string instead of none.
            text = std::string(owned ? owned.get() : "");
        }
        // insert_or_assign means a repeated key keeps the last value read.
        dictionary.insert_or_assign(std::string(key.get()), std::move(text));
    }
    std::free(iter);
    return dictionary;
}

}  // namespace halvix::application::tool_config::preferences
