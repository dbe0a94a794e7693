#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/core.h>

namespace halvix::platform::secret_service {
namespace {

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

// Cancels a GCancellable when the time is up, unless the call finished first.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()),
          watchdog_([this, timeout](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              wake_.wait_for(lock, stop, timeout, [] { return false; });
              if (!stop.stop_requested()) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    ~Deadline() {
        watchdog_.request_stop();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool expired_ = false;
    std::jthread watchdog_;  // last: starts after the members it uses exist
};

std::string error_text(GError* error, Deadline& deadline, std::chrono::milliseconds timeout) {
    std::string text;
    if (deadline.expired() || (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
        text = fmt::format("the Secret Service did not answer within {} ms", timeout.count());
    } else if (error != nullptr && error->message != nullptr) {
        text = error->message;
    } else {
        text = "unknown Secret Service failure";
    }
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

std::expected<void, std::string> probe(std::chrono::milliseconds timeout) {
    std::lock_guard lock(call_mutex());
    Deadline deadline(timeout);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (service == nullptr) return std::unexpected(error_text(error, deadline, timeout));
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    g_object_unref(service);
    if (collection == nullptr) {
        if (error != nullptr) return std::unexpected(error_text(error, deadline, timeout));
        return std::unexpected(std::string("the Secret Service has no default collection"));
    }
    g_object_unref(collection);
    return {};
}

std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                              std::string_view account,
                                                              std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account);
    std::lock_guard lock(call_mutex());
    Deadline deadline(timeout);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_nonpageable_sync(
        schema(), deadline.cancellable(), &error, "service", service_text.c_str(), "account",
        account_text.c_str(), nullptr);
    if (error != nullptr) {
        if (password != nullptr) secret_password_free(password);
        return std::unexpected(error_text(error, deadline, timeout));
    }
    if (password == nullptr) return std::optional<std::string>();
    std::optional<std::string> result(std::in_place, password);
    secret_password_free(password);  // wipes libsecret's copy
    return result;
}

std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                       std::string_view label, std::string_view password,
                                       std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account), label_text(label);
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    std::lock_guard lock(call_mutex());
    Deadline deadline(timeout);
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, deadline.cancellable(), &error,
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(error_text(error, deadline, timeout));
    return {};
}

std::expected<void, std::string> clear(std::string_view service, std::string_view account,
                                       std::chrono::milliseconds timeout) {
    const std::string service_text(service), account_text(account);
    std::lock_guard lock(call_mutex());
    Deadline deadline(timeout);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", service_text.c_str(),
                               "account", account_text.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(error_text(error, deadline, timeout));
    return {};
}

}  // namespace halvix::platform::secret_service
