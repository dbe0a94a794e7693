#pragma once
// Generic-password items in the Secret Service of the session bus (libsecret).
//
// Every call is bounded by a time-out: a session bus that accepts a connection but
// never answers, or a keyring that waits for a prompt nobody can see, ends in an
// error instead of a hang. Calls are serialised within the process.
//
// A service that let one call (the availability probe included) run out of
// time is not waited for again at once: the calls that were waiting behind
// that one, and those made within kSilenceWindow after it, fail at once with
// its error; the call after that goes to the service again, and any answer
// closes the window. A call runs out of time by its own deadline, or by a
// layer below it: GDBus ends each D-Bus call after 25 s ("Timeout was
// reached"), the bus may end one the service never replied to (NoReply).
// The deadlines here are shorter than GDBus's, so that they end a silent call
// first and its error says how long it was waited for.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::platform::secret_service {

// How long the availability probe may take in all.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
// How long one read or write may take (an unlock prompt on a desktop counts here):
// less than the 25 s after which GDBus ends a D-Bus call by itself.
inline constexpr std::chrono::milliseconds kCallTimeout{20000};
// How long after a call ran out of time the later ones fail at once.
inline constexpr std::chrono::milliseconds kSilenceWindow{5000};

// The window's length and the clock it is measured on (tests drive both).
struct SilenceSettings {
    std::chrono::milliseconds window = kSilenceWindow;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
// Replaces the settings and forgets any call that ran out of time.
void set_silence_settings(SilenceSettings settings);

// Loads libsecret and sets up GLib's types for it (platform/glib_types.hpp), on
// the calling thread, unless that was done; the calls below do it on first use.
// The desktop application calls it on its main thread before other threads start.
std::expected<void, std::string> load();

// Succeeds when the session bus is reachable, a Secret Service answers on it and it
// has a default collection to keep items in; otherwise says why not (at once
// within the window after a call that ran out of time).
std::expected<void, std::string> probe(std::chrono::milliseconds timeout = kProbeTimeout);

// The item's password text; none when no item has these attributes.
// The error is libsecret's (or the time-out's) message.
std::expected<std::optional<std::string>, std::string> lookup(
    std::string_view service, std::string_view account,
    std::chrono::milliseconds timeout = kCallTimeout);

// Creates the item in the default collection or replaces the password of the one
// that has these attributes.
std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                       std::string_view label, std::string_view password,
                                       std::chrono::milliseconds timeout = kCallTimeout);

// The application is ending: every call in progress ends now, and every later
// one at once, with an error saying so.
void end_calls();

// Removes every item with these attributes; none is no error.
std::expected<void, std::string> clear(std::string_view service, std::string_view account,
                                       std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace halvix::platform::secret_service
