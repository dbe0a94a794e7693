#pragma once
// Property lists for tests, written by libplist itself: a node in XML or binary form.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace halvix::test {

// Frees a libplist node (and everything below it).
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

enum class PlistForm { xml, binary };

// The bytes libplist writes for `node` in the given form.
inline std::string plist_bytes(plist_t node, PlistForm form) {
    char* out = nullptr;
    std::uint32_t length = 0;
    if (form == PlistForm::xml) {
        plist_to_xml(node, &out, &length);
    } else {
        plist_to_bin(node, &out, &length);
    }
    std::string bytes(out, length);
    std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
    return bytes;
}

}  // namespace halvix::test
