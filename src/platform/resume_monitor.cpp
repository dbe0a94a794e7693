/*
 * Reports that the machine has resumed from sleep, first through logind's PrepareForSleep signal
 * and, once that watch ends or cannot start, by polling for a wall clock that advances faster than
 * the monotonic clock. GIO is bound at run time through g_gio instead of being linked, and every
 * GIO call goes through the resulting Gio table of function pointers. The logind watch owns a
 * private bus connection and a GMainContext it pushes as the calling thread's default, so signal
 * callbacks run on that thread inside its iteration loop, and the stop token wakes that loop.
 * watch_for_resume runs the two watches in order on the calling thread.
 */
#include "platform/resume_monitor.hpp"

#include <gio/gio.h>

#include <atomic>
#include <utility>

#include "common/try.hpp"
#include "platform/glib_types.hpp"
#include "platform/shared_library.hpp"

namespace halvix::platform::resume {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";
// Timeout for the NameHasOwner call, in milliseconds.
constexpr int kBusCallTimeoutMs = 5000;

// GIO and the GLib below it, loaded at start (or on first use).
struct Gio {
    decltype(&::g_dbus_address_get_for_bus_sync) address_get_for_bus_sync = nullptr;
    decltype(&::g_dbus_connection_new_for_address_sync) connection_new_for_address_sync = nullptr;
    decltype(&::g_dbus_connection_call_sync) connection_call_sync = nullptr;
    decltype(&::g_dbus_connection_signal_subscribe) signal_subscribe = nullptr;
    decltype(&::g_dbus_connection_signal_unsubscribe) signal_unsubscribe = nullptr;
    decltype(&::g_dbus_connection_is_closed) connection_is_closed = nullptr;
    decltype(&::g_dbus_connection_close_sync) connection_close_sync = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_free) free = nullptr;
    decltype(&::g_variant_new_string) variant_new_string = nullptr;
    decltype(&::g_variant_new_tuple) variant_new_tuple = nullptr;
    decltype(&::g_variant_get_child_value) variant_get_child_value = nullptr;
    decltype(&::g_variant_get_boolean) variant_get_boolean = nullptr;
    decltype(&::g_variant_is_of_type) variant_is_of_type = nullptr;
    decltype(&::g_variant_unref) variant_unref = nullptr;
    decltype(&::g_main_context_new) main_context_new = nullptr;
    decltype(&::g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
    decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
    decltype(&::g_main_context_iteration) main_context_iteration = nullptr;
    decltype(&::g_main_context_wakeup) main_context_wakeup = nullptr;
    decltype(&::g_main_context_unref) main_context_unref = nullptr;
};

// Every bind shares one error string, so all symbols are attempted and the load fails afterwards
// when any of them left text in it.
std::expected<Gio, std::string> load_gio() {
    auto library = shared_library::SharedLibrary::open({"libgio-2.0.so.0", "libgio-2.0.so"});
    HALVIX_TRY(library);
    Gio gio;
    std::string error;
    library->bind(gio.address_get_for_bus_sync, "g_dbus_address_get_for_bus_sync", error);
    library->bind(gio.connection_new_for_address_sync, "g_dbus_connection_new_for_address_sync", error);
    library->bind(gio.connection_call_sync, "g_dbus_connection_call_sync", error);
    library->bind(gio.signal_subscribe, "g_dbus_connection_signal_subscribe", error);
    library->bind(gio.signal_unsubscribe, "g_dbus_connection_signal_unsubscribe", error);
    library->bind(gio.connection_is_closed, "g_dbus_connection_is_closed", error);
    library->bind(gio.connection_close_sync, "g_dbus_connection_close_sync", error);
    library->bind(gio.object_unref, "g_object_unref", error);
    library->bind(gio.error_free, "g_error_free", error);
    library->bind(gio.free, "g_free", error);
    library->bind(gio.variant_new_string, "g_variant_new_string", error);
    library->bind(gio.variant_new_tuple, "g_variant_new_tuple", error);
    library->bind(gio.variant_get_child_value, "g_variant_get_child_value", error);
    library->bind(gio.variant_get_boolean, "g_variant_get_boolean", error);
    library->bind(gio.variant_is_of_type, "g_variant_is_of_type", error);
    library->bind(gio.variant_unref, "g_variant_unref", error);
    library->bind(gio.main_context_new, "g_main_context_new", error);
    library->bind(gio.main_context_push_thread_default, "g_main_context_push_thread_default", error);
    library->bind(gio.main_context_pop_thread_default, "g_main_context_pop_thread_default", error);
    library->bind(gio.main_context_iteration, "g_main_context_iteration", error);
    library->bind(gio.main_context_wakeup, "g_main_context_wakeup", error);
    library->bind(gio.main_context_unref, "g_main_context_unref", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    // GLib's types, before the first connection starts GDBus's worker thread.
    HALVIX_TRY(glib_types::prepare(*library));
    return gio;
}

// The one loaded table: load() and watch_logind both read it through loaded_gio().
shared_library::Loaded<Gio> g_gio(load_gio);

const std::expected<Gio, std::string>& loaded_gio() { return g_gio.load(); }

// A type string read as a GVariantType (what G_VARIANT_TYPE does without its check).
const GVariantType* variant_type(const char* type_string) {
    // Nothing checks the string, so only well-formed type literals such as "(b)" belong here.
    return reinterpret_cast<const GVariantType*>(type_string);
}

// Returns the GError's message when there is one, otherwise `fallback` (for a null error, just
// `fallback`); a non-null error is freed either way, so callers must not touch it afterwards.
std::string take_error(const Gio& gio, GError* error, std::string_view fallback) {
    std::string text(fallback);
    if (error != nullptr) {
        if (error->message != nullptr) text = error->message;
        gio.error_free(error);
    }
    return text;
}

// The boolean of a "(b)" tuple; none for anything else.
std::optional<bool> single_boolean(const Gio& gio, GVariant* tuple) {
    // A null tuple or one of another type, say "(s)", gives none instead of a value.
    if (tuple == nullptr || !gio.variant_is_of_type(tuple, variant_type("(b)"))) return std::nullopt;
    GVariant* child = gio.variant_get_child_value(tuple, 0);
    const bool value = gio.variant_get_boolean(child) != FALSE;
    // The child is a new reference and must be released here.
    gio.variant_unref(child);
    return value;
}

// Passed as the subscription's user data; both pointers refer to objects on watch_logind's stack,
// so the subscription must be gone before that function returns.
struct SignalTarget {
    const Gio* gio;
    const std::function<void()>* on_resume;
};

void on_prepare_for_sleep(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                          gpointer user_data) {
    // Comparing the optional with false fires on_resume only for a well-formed false; true and a
    // malformed parameter (none) are ignored.
    const auto* target = static_cast<const SignalTarget*>(user_data);
    // true: about to sleep; false: woke up.
    if (single_boolean(*target->gio, parameters) == false) (*target->on_resume)();
}

// A private connection to the system bus (not the process-wide one, which would
// end the process when the bus goes away), made on `context`.
std::expected<GDBusConnection*, std::string> connect_system_bus(const Gio& gio) {
    GError* error = nullptr;
    gchar* address = gio.address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return std::unexpected(take_error(gio, error, "no system bus address"));
    // Authenticates as a client and performs the message-bus handshake, which a connection made
    // from a bare address does not do by itself.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = gio.connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    // The address is freed before the result is checked, so it is released on both paths.
    gio.free(address);
    if (connection == nullptr) return std::unexpected(take_error(gio, error, "the system bus did not answer"));
    return connection;
}

std::expected<bool, std::string> logind_present(const Gio& gio, GDBusConnection* connection) {
    GError* error = nullptr;
    GVariant* name = gio.variant_new_string(kLogindName);
    // The floating tuple is consumed by the call below, so it is not unreffed here.
    GVariant* arguments = gio.variant_new_tuple(&name, 1);
    GVariant* reply = gio.connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", arguments, variant_type("(b)"),
                                               G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(gio, error, "the system bus did not answer"));
    const auto owned = single_boolean(gio, reply);
    gio.variant_unref(reply);
    // A reply without a boolean counts as logind being absent.
    return owned.value_or(false);
}

}  // namespace

// Loads GIO ahead of any watch so a missing or incomplete library is reported early.
std::expected<void, std::string> load() {
    const auto& gio = loaded_gio();
    HALVIX_TRY(gio);
    return {};
}

ClockReading read_system_clocks() {
    // Both as durations since each clock's epoch, so ClockJumpDetector can subtract successive
    // readings.
    return {std::chrono::system_clock::now().time_since_epoch(), std::chrono::steady_clock::now().time_since_epoch()};
}

// The first reading is only stored. Example: previous wall 100 s and monotonic 50 s, now wall 200
// s and monotonic 60 s: 100 s minus 10 s gives 90 s, above a 5 s threshold, so true. The monotonic
// clock does not count suspended time while the wall clock does; a backward wall jump gives a
// negative difference and is never reported.
bool ClockJumpDetector::observe(const ClockReading& reading) {
    const auto last = std::exchange(last_, reading);
    if (!last) return false;
    const auto wall_advance = reading.wall - last->wall;
    const auto monotonic_advance = reading.monotonic - last->monotonic;
    return wall_advance - monotonic_advance > threshold_;
}

void watch_clock_jumps(const std::stop_token& stop, const std::function<void()>& on_resume, const ReadClocks& clocks,
                       const common::sleeper::Sleeper& sleeper, std::chrono::nanoseconds poll,
                       std::chrono::nanoseconds threshold) {
    ClockJumpDetector detector(threshold);
    // Primes the detector so the first poll already has a reading to compare with.
    detector.observe(clocks());
    // Ends as soon as sleep_for returns false.
    while (sleeper.sleep_for(poll, stop)) {
        if (detector.observe(clocks())) on_resume();
    }
}

// Succeeds only when stopped; an unset up, an absent logind or a closed connection come back as
// errors.
std::expected<void, std::string> watch_logind(const std::stop_token& stop, const std::function<void()>& on_resume) {
    const auto& loaded = loaded_gio();
    HALVIX_TRY(loaded);
    const Gio& gio = *loaded;

    // Signals are delivered on this thread's own context, pushed before the
    // connection exists so that its "closed" notice arrives here too.
    GMainContext* context = gio.main_context_new();
    // Pushed before the connection exists so that everything it schedules, including its closed
    // notice, is dispatched on this thread.
    gio.main_context_push_thread_default(context);
    std::expected<void, std::string> result;
    auto connection = connect_system_bus(gio);
    if (!connection) {
        result = std::unexpected(std::move(connection.error()));
    } else {
        auto present = logind_present(gio, *connection);
        if (!present) {
            result = std::unexpected(std::move(present.error()));
        } else if (!*present) {
            result = std::unexpected(std::string(kLogindName) + " is not on the system bus");
        } else {
            SignalTarget target{&gio, &on_resume};
            // Matches only PrepareForSleep from logind's name, interface and path; the callback
            // receives &target.
            const guint subscription = gio.signal_subscribe(*connection, kLogindName, kLogindInterface,
                                                            "PrepareForSleep", kLogindPath, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &target,
                                                            nullptr);
            {
                // Wakes the blocking iteration so the loop re-reads stop; the callback is
                // deregistered at the closing brace, before the unsubscribe.
                const std::stop_callback wake(stop, [&] { gio.main_context_wakeup(context); });
                while (!stop.stop_requested() && !gio.connection_is_closed(*connection)) {
                    gio.main_context_iteration(context, TRUE);
                }
            }
            // Must come before target leaves scope, since the subscription holds its address.
            gio.signal_unsubscribe(*connection, subscription);
            // Let the unsubscription's clean-up run before the target goes away.
            while (gio.main_context_iteration(context, FALSE)) {
            }
            // Reaching here without a stop request means the loop left because the connection
            // closed.
            if (!stop.stop_requested()) result = std::unexpected(std::string("the system bus connection closed"));
        }
        // Closing an already closed connection is skipped; the unref releases it either way.
        if (!gio.connection_is_closed(*connection)) gio.connection_close_sync(*connection, nullptr, nullptr);
        gio.object_unref(*connection);
    }
    // Dispatches whatever is still queued on the context before it is popped and released.
    while (gio.main_context_iteration(context, FALSE)) {
    }
    gio.main_context_pop_thread_default(context);
    gio.main_context_unref(context);
    return result;
}

void watch_for_resume(const std::stop_token& stop, const std::function<void()>& on_resume,
                      const WatchOptions& options) {
    // options.logind, when set, replaces the real logind watch.
    auto logind = options.logind ? options.logind(stop, on_resume) : watch_logind(stop, on_resume);
    // A stop request ends the whole watch; no fallback is started.
    if (stop.stop_requested()) return;
    // A logind watch that returned success without a stop still falls back, reported as having
    // ended.
    if (options.on_fallback) options.on_fallback(logind ? std::string("the logind watch ended") : logind.error());
    const auto& sleeper = options.sleeper != nullptr ? *options.sleeper : common::sleeper::real_sleeper();
    // Without injected clocks, the real system and steady clocks are read.
    const ReadClocks& clocks = options.clocks ? options.clocks : ReadClocks(read_system_clocks);
    watch_clock_jumps(stop, on_resume, clocks, sleeper, options.poll, options.threshold);
}

}  // namespace halvix::platform::resume
