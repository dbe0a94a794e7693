#pragma once
// Shared libraries loaded when a feature first needs them rather than when the
// process starts. The executable also serves short command-line modes that other
// programs start often (the telemetry-headers mode above all); linking the
// Secret Service stack, libcurl or libplist would make every one of those starts
// map and relocate libraries it never calls.
//
// A `SharedLibrary` is opened once per process (the handle is kept until exit)
// and hands out its symbols by name.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace halvix::platform::shared_library {

class SharedLibrary {
public:
    // Opens the first of `names` (sonames, tried in order) that loads. The error
    // names the library and says why the last one did not load.
    static std::expected<SharedLibrary, std::string> open(std::initializer_list<const char*> names);

    // The symbol's address, or an error naming it.
    [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;

    // Resolves `name` into `slot` (a function pointer); false when it is missing,
    // and then `error` (when still empty) says which.
    template <typename Fn>
    bool bind(Fn& slot, const char* name, std::string& error) const {
        auto address = symbol(name);
        if (!address) {
            if (error.empty()) error = address.error();
            slot = nullptr;
            return false;
        }
        slot = reinterpret_cast<Fn>(*address);
        return true;
    }

    [[nodiscard]] std::string_view name() const { return name_; }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace halvix::platform::shared_library
