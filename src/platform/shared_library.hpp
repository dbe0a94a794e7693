#pragma once
// Shared libraries loaded when a feature first needs them rather than when the
// process starts. The executable also serves short command-line modes that other
// programs start often (the telemetry-headers mode above all); linking the
// Secret Service stack, libcurl or libplist would make every one of those starts
// map and relocate libraries it never calls.
//
// A `SharedLibrary` is opened once per process (the handle is kept until exit)
// and hands out its symbols by name. A `Loaded` holds what a feature took from
// its library, and the outcome of the library's global set-up, for the whole run.
//
// A library's global set-up (GLib's type system, libcurl's global init) must
// not run on two threads at once: the desktop application loads the libraries
// that have one on its main thread, before it starts any other
// (platform/libraries.hpp). The others, and those of a short command-line
// mode, load on first use.
#include <atomic>
#include <expected>
#include <initializer_list>
#include <mutex>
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

// What a feature took from its library (`Api`, a set of function pointers), or
// why it is not available: the same answer for the whole run. Made by `load`
// the first time it is asked for; a namespace-scope object, so nothing
// constructs it on first use.
template <typename Api>
class Loaded {
public:
    using Result = std::expected<Api, std::string>;
    using Loader = Result (*)();

    constexpr explicit Loaded(Loader loader) : loader_(loader) {}
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    // Loads the library and runs its set-up unless that was done. A thread
    // that asks while another loads waits for that one's answer.
    const Result& load() {
        if (const Result* done = done_.load(std::memory_order_acquire)) return *done;
        const std::lock_guard lock(mutex_);
        if (const Result* done = done_.load(std::memory_order_relaxed)) return *done;
        // Never freed: a call may still be using it while the process exits.
        const Result* made = new Result(loader_());
        done_.store(made, std::memory_order_release);
        return *made;
    }

private:
    Loader loader_;
    std::mutex mutex_;
    std::atomic<const Result*> done_{nullptr};
};

}  // namespace halvix::platform::shared_library
