#pragma once
// The global set-up of the libraries the desktop application shares between
// its threads, done once on the main thread before any other thread starts.
//
// The shared libraries are loaded when a feature first needs them (see
// shared_library.hpp). Loading itself is safe on any thread (the dynamic loader
// serialises it, and each library's `Loaded` answers once), but some libraries
// have a global set-up that two threads must not run at once: GLib's type
// system (libsecret for the keyring and GIO for the resume watch,
// platform/glib_types.hpp), libcurl's global init, and libsodium's. A first use
// of GLib on two threads at the same moment could leave both waiting for good.
// So the desktop application sets them up here first; its threads then find
// them ready. libplist, libidn2, libbrotlidec and libarchive have no such
// set-up and still load on first use.
#include <string>
#include <vector>

namespace halvix::platform::libraries {

// Readies libsodium, loads libsecret and GIO (and sets up GLib's types for
// them) and libcurl (and runs its global init), on the calling thread. A
// library that does not load is no error here: the feature that needs it
// reports why when it is used, as it would have on first use. Returns those
// reasons ("libsecret-1.so.0 could not be loaded: ..."), for a log. Calling it
// again does nothing more.
std::vector<std::string> set_up();

}  // namespace halvix::platform::libraries
