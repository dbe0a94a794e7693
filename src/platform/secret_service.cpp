#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/glib_types.hpp"
#include "platform/shared_library.hpp"

namespace halvix::platform::secret_service {
namespace {

// libsecret and the GLib stack below it are loaded when the application starts
// (or on the first call), not linked: the command-line modes that never touch
// the keyring start without them.
struct Api {
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&::secret_password_lookup_nonpageable_sync) password_lookup_nonpageable_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
    decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_cancellable_new) cancellable_new = nullptr;
    decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&::g_io_error_quark) io_error_quark = nullptr;
    decltype(&::g_dbus_error_quark) dbus_error_quark = nullptr;
    decltype(&::g_error_matches) error_matches = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};

std::expected<Api, std::string> load_api() {
    auto library = shared_library::SharedLibrary::open({"libsecret-1.so.0", "libsecret-1.so"});
    HALVIX_TRY(library);
    Api api;
    std::string error;
    // Symbols are looked up in libsecret and the libraries it depends on (GLib, GIO, GObject).
    library->bind(api.service_get_sync, "secret_service_get_sync", error);
    library->bind(api.collection_for_alias_sync, "secret_collection_for_alias_sync", error);
    library->bind(api.password_lookup_nonpageable_sync, "secret_password_lookup_nonpageable_sync", error);
    library->bind(api.password_free, "secret_password_free", error);
    library->bind(api.value_new, "secret_value_new", error);
    library->bind(api.value_unref, "secret_value_unref", error);
    library->bind(api.password_store_binary_sync, "secret_password_store_binary_sync", error);
    library->bind(api.password_clear_sync, "secret_password_clear_sync", error);
    library->bind(api.object_unref, "g_object_unref", error);
    library->bind(api.cancellable_new, "g_cancellable_new", error);
    library->bind(api.cancellable_cancel, "g_cancellable_cancel", error);
    library->bind(api.io_error_quark, "g_io_error_quark", error);
    library->bind(api.dbus_error_quark, "g_dbus_error_quark", error);
    library->bind(api.error_matches, "g_error_matches", error);
    library->bind(api.error_free, "g_error_free", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    // GLib's types, before libsecret's first connection starts GDBus's worker thread.
    HALVIX_TRY(glib_types::prepare(*library, glib_types::libsecret_types()));
    return api;
}

shared_library::Loaded<Api> g_api(load_api);

// The loaded functions, or why they are not available (the same answer for the
// whole run).
const std::expected<Api, std::string>& loaded_api() { return g_api.load(); }

// Items are matched on these two attributes; the schema name keeps them apart from
// other programs' items that happen to use the same attribute names.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "cloud.halvix.desktop.v2.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::mutex& call_mutex() {
    static std::mutex m;
    return m;
}

// The last call that ran out of time: the calls that waited behind it, and
// those made soon after it, fail at once with its error instead of waiting
// for the same silent service once more each.
// Never destroyed: a call may still be ending while the process exits.
struct Silence {
    std::mutex mutex;
    SilenceSettings settings;
    std::uint64_t timeouts = 0;  // calls that ran out of time so far
    std::optional<std::chrono::steady_clock::time_point> until;
    std::string error;
};

Silence& silence() {
    static Silence* s = new Silence();
    return *s;
}

// Read before a call waits for its turn.
std::uint64_t timeouts_so_far() {
    const std::lock_guard lock(silence().mutex);
    return silence().timeouts;
}

// With the call's turn taken: the error of a call that ran out of time while
// this one waited for its turn (`seen` is the count it read before), or
// within the window; none when the call goes to the service.
std::optional<std::string> silenced(std::uint64_t seen) {
    Silence& s = silence();
    const std::lock_guard lock(s.mutex);
    if (!s.until) return std::nullopt;
    if (s.timeouts != seen || s.settings.now() < *s.until) return s.error;
    return std::nullopt;
}

// The service answered: the calls waiting now go to it.
void answered() {
    const std::lock_guard lock(silence().mutex);
    silence().until.reset();
}

void ran_out_of_time(const std::string& error) {
    Silence& s = silence();
    const std::lock_guard lock(s.mutex);
    ++s.timeouts;
    s.error = error;
    s.until = s.settings.now() + s.settings.window;
}

// The calls in progress, so that the application's end can cut them short.
// Never destroyed: a call may still be ending while the process exits.
struct Calls {
    std::mutex mutex;
    std::set<GCancellable*> active;
    bool ended = false;
};

Calls& calls() {
    static Calls* c = new Calls();
    return *c;
}

bool calls_ended() {
    const std::lock_guard lock(calls().mutex);
    return calls().ended;
}

// Cancels a GCancellable when the time is up, unless the call finished first.
class Deadline {
public:
    Deadline(const Api& api, std::chrono::milliseconds timeout)
        : api_(api),
          cancellable_(api.cancellable_new()),
          watchdog_([this, timeout](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              wake_.wait_for(lock, stop, timeout, [] { return false; });
              if (!stop.stop_requested()) {
                  expired_ = true;
                  api_.cancellable_cancel(cancellable_);
              }
          }) {
        const std::lock_guard lock(calls().mutex);
        calls().active.insert(cancellable_);
        if (calls().ended) api_.cancellable_cancel(cancellable_);
    }
    ~Deadline() {
        watchdog_.request_stop();
        watchdog_.join();
        {
            const std::lock_guard lock(calls().mutex);
            calls().active.erase(cancellable_);
        }
        api_.object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    const Api& api_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool expired_ = false;
    std::jthread watchdog_;  // last: starts after the members it uses exist
};

// Whether the call ended for want of an answer: by our deadline, or by a
// layer below it (GDBus's own time-out of a D-Bus call, or the bus's when
// the service never replied).
bool ran_out(const Api& api, GError* error, Deadline& deadline) {
    if (deadline.expired()) return true;
    if (error == nullptr) return false;
    if (api.error_matches(error, api.io_error_quark(), G_IO_ERROR_TIMED_OUT)) return true;
    const GQuark dbus = api.dbus_error_quark();
    return api.error_matches(error, dbus, G_DBUS_ERROR_NO_REPLY) || api.error_matches(error, dbus, G_DBUS_ERROR_TIMEOUT) ||
           api.error_matches(error, dbus, G_DBUS_ERROR_TIMED_OUT);
}

std::string error_text(const Api& api, GError* error, Deadline& deadline, std::chrono::milliseconds timeout) {
    std::string text;
    if (calls_ended() && !deadline.expired()) {
        text = "the Secret Service call was ended: the application is ending";
    } else if (deadline.expired() ||
        (error != nullptr && api.error_matches(error, api.io_error_quark(), G_IO_ERROR_CANCELLED))) {
        text = fmt::format("the Secret Service did not answer within {} ms", timeout.count());
    } else if (error != nullptr && error->message != nullptr) {
        text = ran_out(api, error, deadline) ? fmt::format("the Secret Service did not answer: {}", error->message)
                                             : std::string(error->message);
    } else {
        text = "unknown Secret Service failure";
    }
    if (error != nullptr) api.error_free(error);
    return text;
}

// The error of a call; one that ran out of time opens the window in which the
// next calls fail at once with the same text, any other closes it.
std::string call_error(const Api& api, GError* error, Deadline& deadline, std::chrono::milliseconds timeout) {
    const bool timed_out = ran_out(api, error, deadline) && !(calls_ended() && !deadline.expired());
    std::string text = error_text(api, error, deadline, timeout);
    if (timed_out) {
        ran_out_of_time(text);
    } else if (!calls_ended()) {
        answered();
    }
    return text;
}

}  // namespace

void set_silence_settings(SilenceSettings settings) {
    Silence& s = silence();
    const std::lock_guard lock(s.mutex);
    s.settings = std::move(settings);
    s.until.reset();
    s.error.clear();
}

void end_calls() {
    const std::lock_guard lock(calls().mutex);
    calls().ended = true;
    // Nothing in progress: libsecret need not even be loaded.
    if (calls().active.empty() || !loaded_api()) return;
    for (GCancellable* cancellable : calls().active) loaded_api()->cancellable_cancel(cancellable);
}

std::expected<void, std::string> load() {
    const auto& api = g_api.load();
    HALVIX_TRY(api);
    return {};
}

std::expected<void, std::string> probe(std::chrono::milliseconds timeout) {
    const std::uint64_t seen = timeouts_so_far();
    std::lock_guard lock(call_mutex());
    if (auto silent = silenced(seen)) return std::unexpected(std::move(*silent));
    const auto& api = loaded_api();
    HALVIX_TRY(api);
    Deadline deadline(*api, timeout);
    GError* error = nullptr;
    SecretService* service = api->service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (service == nullptr) return std::unexpected(call_error(*api, error, deadline, timeout));
    SecretCollection* collection = api->collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    api->object_unref(service);
    if (collection == nullptr) {
        if (error != nullptr) return std::unexpected(call_error(*api, error, deadline, timeout));
        answered();
        return std::unexpected(std::string("the Secret Service has no default collection"));
    }
    api->object_unref(collection);
    answered();
    return {};
}

std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                              std::string_view account,
                                                              std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account);
    const std::uint64_t seen = timeouts_so_far();
    std::lock_guard lock(call_mutex());
    if (auto silent = silenced(seen)) return std::unexpected(std::move(*silent));
    const auto& api = loaded_api();
    HALVIX_TRY(api);
    Deadline deadline(*api, timeout);
    GError* error = nullptr;
    gchar* password = api->password_lookup_nonpageable_sync(
        schema(), deadline.cancellable(), &error, "service", service_text.c_str(), "account",
        account_text.c_str(), nullptr);
    if (error != nullptr) {
        if (password != nullptr) api->password_free(password);
        return std::unexpected(call_error(*api, error, deadline, timeout));
    }
    answered();
    if (password == nullptr) return std::optional<std::string>();
    std::optional<std::string> result(std::in_place, password);
    api->password_free(password);  // wipes libsecret's copy
    return result;
}

std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                       std::string_view label, std::string_view password,
                                       std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account), label_text(label);
    const std::uint64_t seen = timeouts_so_far();
    std::lock_guard lock(call_mutex());
    if (auto silent = silenced(seen)) return std::unexpected(std::move(*silent));
    const auto& api = loaded_api();
    HALVIX_TRY(api);
    SecretValue* value = api->value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    Deadline deadline(*api, timeout);
    GError* error = nullptr;
    gboolean ok = api->password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, deadline.cancellable(), &error,
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    api->value_unref(value);
    if (!ok) return std::unexpected(call_error(*api, error, deadline, timeout));
    answered();
    return {};
}

std::expected<void, std::string> clear(std::string_view service, std::string_view account,
                                       std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account);
    const std::uint64_t seen = timeouts_so_far();
    std::lock_guard lock(call_mutex());
    if (auto silent = silenced(seen)) return std::unexpected(std::move(*silent));
    const auto& api = loaded_api();
    HALVIX_TRY(api);
    Deadline deadline(*api, timeout);
    GError* error = nullptr;
    api->password_clear_sync(schema(), deadline.cancellable(), &error, "service", service_text.c_str(),
                               "account", account_text.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(call_error(*api, error, deadline, timeout));
    answered();
    return {};
}

}  // namespace halvix::platform::secret_service
