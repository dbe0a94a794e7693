/*
 * Loads a shared library by trying candidate sonames in turn with dlopen, and looks up symbols in
 * it with dlsym, turning each failure into an error text that names the library.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

namespace halvix::platform::shared_library {

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::initializer_list<const char*> names) {
    std::string reason = "no library name given";
    for (const char* name : names) {
        // The handle is never closed: the functions taken from it may be called
        // until the process ends.
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle, name);
        const char* text = ::dlerror();
        // Only the last failure's reason is kept: when both "libsecret-1.so.0" and
        // "libsecret-1.so" fail, the error names the first but gives the second's reason.
        reason = text != nullptr ? text : "unknown error";
    }
    const char* first = names.size() > 0 ? *names.begin() : "";
    return std::unexpected(fmt::format("{} could not be loaded: {}", first, reason));
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
    (void)::dlerror();
    void* address = ::dlsym(handle_, name);
    // A null address counts as missing, and the error names the library's soname and the symbol.
    if (address == nullptr) return std::unexpected(fmt::format("{} lacks {}", name_, name));
    return address;
}

}  // namespace halvix::platform::shared_library
