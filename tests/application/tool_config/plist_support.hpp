/*
 * Builds a flat property-list dictionary from ordered key/value pairs and turns it into XML or
 * binary bytes, which write_plist then saves through write_file. Only three value kinds are
 * possible: strings, arrays of strings and integers.
 */
#pragma once
// Writing small property lists (XML or binary) for the managed-preferences tests.
#include <plist/plist.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application/tool_config/test_support.hpp"
#include "support/plist_bytes.hpp"

namespace halvix::tool_config_test {

// A string value, an array of strings, or an integer.
using PlistValue = std::variant<std::string, std::vector<std::string>, long>;
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;

enum class PlistFormat { Xml, Binary };

// Each entry becomes one node set under its key in input order. Arrays are filled item by item
// with string nodes. The bytes are produced from the same dictionary after OwnedPlist has taken
// hold of it.
inline std::string plist_bytes(const PlistEntries& entries, PlistFormat format) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : entries) {
        plist_t node = nullptr;
        if (const auto* text = std::get_if<std::string>(&value)) {
            node = plist_new_string(text->c_str());
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            node = plist_new_array();
            for (const auto& item : *list) plist_array_append_item(node, plist_new_string(item.c_str()));
        } else {
            // Only the long alternative is left here, and it is stored as an unsigned plist
            // integer.
            node = plist_new_uint(static_cast<uint64_t>(std::get<long>(value)));
        }
        plist_dict_set_item(dict, key.c_str(), node);
    }
    const test::OwnedPlist owned(dict);
    return test::plist_bytes(dict, format == PlistFormat::Xml ? test::PlistForm::xml : test::PlistForm::binary);
}

// The file is written with write_file's default mode 0644, and missing parent folders are created
// first. XML is the default format.
inline void write_plist(const std::filesystem::path& path, const PlistEntries& entries,
                        PlistFormat format = PlistFormat::Xml) {
    write_file(path, plist_bytes(entries, format));
}

}  // namespace halvix::tool_config_test
