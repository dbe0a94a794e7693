#pragma once
// GLib's type system, set up on one thread before others share it.
//
// GLib registers a type the first time its `*_get_type` function runs, and builds
// its class the first time an object of it is made. Two threads that do either at
// the same moment can wait for each other for good: one builds a class (holding
// the type system's class lock) whose set-up needs a type that the other is
// registering, and registering a type that implements an interface takes that
// same class lock. libsecret's first call (the keyring's availability probe) and
// the resume watch's first system-bus connection met so. So the types of GIO's
// D-Bus client and those of libsecret are registered, and their classes built,
// by the thread that loads the library, before any connection (and GDBus's own
// worker thread) exists.
#include <expected>
#include <span>
#include <string>

#include "platform/shared_library.hpp"

namespace halvix::platform::glib_types {

// The `*_get_type` functions of libsecret's types.
std::span<const char* const> libsecret_types();

// Registers, and builds the classes of, the types of GIO's D-Bus client and
// those whose `*_get_type` functions `more` names, on the calling thread.
// Symbols are looked up through `library` (GIO itself, or a library that
// depends on it); a name of `more` that starts with "?" is passed over when the
// library lacks it. Doing it again costs little and changes nothing.
std::expected<void, std::string> prepare(const shared_library::SharedLibrary& library,
                                         std::span<const char* const> more = {});

}  // namespace halvix::platform::glib_types
