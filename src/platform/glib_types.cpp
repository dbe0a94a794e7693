#include "platform/glib_types.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/core.h>

namespace halvix::platform::glib_types {

namespace {

// The types GIO's D-Bus client makes or looks up while it connects to a bus
// over a Unix socket, authenticates, calls and receives signals, on the
// calling thread and on GDBus's worker thread; interfaces and parents first.
constexpr std::array<const char*, 45> kDbusClientTypes{{
    "g_initable_get_type",
    "g_async_initable_get_type",
    "g_async_result_get_type",
    "g_dbus_interface_get_type",
    "g_socket_connectable_get_type",
    "g_seekable_get_type",
    "g_pollable_input_stream_get_type",
    "g_pollable_output_stream_get_type",
    "g_file_descriptor_based_get_type",
    "g_datagram_based_get_type",
    "g_proxy_resolver_get_type",
    "g_cancellable_get_type",
    "g_task_get_type",
    "g_simple_async_result_get_type",
    "g_credentials_get_type",
    "g_socket_control_message_get_type",
    "g_unix_credentials_message_get_type",
    "g_unix_fd_message_get_type",
    "g_unix_fd_list_get_type",
    "g_socket_get_type",
    "g_socket_client_get_type",
    "g_io_stream_get_type",
    "g_socket_connection_get_type",
    "g_unix_connection_get_type",
    "g_tcp_connection_get_type",
    "g_socket_address_get_type",
    "g_unix_socket_address_get_type",
    "g_inet_socket_address_get_type",
    "g_proxy_address_get_type",
    "g_network_address_get_type",
    "g_network_service_get_type",
    "g_socket_address_enumerator_get_type",
    "g_input_stream_get_type",
    "g_output_stream_get_type",
    "g_filter_input_stream_get_type",
    "g_filter_output_stream_get_type",
    "g_buffered_input_stream_get_type",
    "g_data_input_stream_get_type",
    "g_data_output_stream_get_type",
    "g_memory_input_stream_get_type",
    "g_memory_output_stream_get_type",
    "g_dbus_auth_observer_get_type",
    "g_dbus_message_get_type",
    "g_dbus_connection_get_type",
    "g_dbus_proxy_get_type",
}};

constexpr std::array<const char*, 9> kLibsecretTypes{{
    "secret_backend_get_type",
    "secret_retrievable_get_type",
    "secret_value_get_type",
    "secret_schema_get_type",
    "secret_prompt_get_type",
    "secret_service_get_type",
    "secret_collection_get_type",
    "secret_item_get_type",
    // Registered by libsecret's first call beside the service's type, and
    // exported though not in its headers: prepared when present.
    "?secret_file_backend_get_type",
}};

struct TypeSystem {
    decltype(&::g_type_test_flags) test_flags = nullptr;
    decltype(&::g_type_fundamental) fundamental = nullptr;
    decltype(&::g_type_class_ref) class_ref = nullptr;
    decltype(&::g_type_default_interface_ref) default_interface_ref = nullptr;
    decltype(&::g_socket_new_from_fd) socket_new_from_fd = nullptr;
    decltype(&::g_socket_connection_factory_create_connection) create_connection = nullptr;
    decltype(&::g_io_stream_get_input_stream) input_stream = nullptr;
    decltype(&::g_io_stream_get_output_stream) output_stream = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};

// Registers the type (its parents and interfaces first); none for an
// optional name ("?" first) that the library lacks.
std::expected<std::optional<GType>, std::string> register_type(const shared_library::SharedLibrary& library,
                                                               const char* get_type_name) {
    const bool optional = get_type_name[0] == '?';
    if (optional) ++get_type_name;
    GType (*get_type)() = nullptr;
    std::string error;
    if (!library.bind(get_type, get_type_name, error)) {
        if (optional) return std::nullopt;
        return std::unexpected(std::move(error));
    }
    return get_type();
}

// Builds its class (or an interface's defaults), which registers the types its
// properties and signals name. The reference is kept: a type that GLib
// registers statically keeps its class for the whole run anyway.
void build_class(const TypeSystem& types, GType type) {
    if (types.test_flags(type, G_TYPE_FLAG_CLASSED) != FALSE) {
        (void)types.class_ref(type);
    } else if (types.fundamental(type) == G_TYPE_INTERFACE) {
        (void)types.default_interface_ref(type);
    }
}

// The socket streams' own types are private to GIO: they are registered by
// making a connection's streams, here on one end of a socket pair that never
// carries a byte.
std::expected<void, std::string> prepare_socket_streams(const TypeSystem& types) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected(fmt::format("a socket pair for GIO's set-up could not be made (errno {})", errno));
    }
    GError* error = nullptr;
    GSocket* socket = types.socket_new_from_fd(ends[0], &error);
    if (socket == nullptr) {
        ::close(ends[0]);
        ::close(ends[1]);
        std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        if (error != nullptr) types.error_free(error);
        return std::unexpected("GIO's set-up could not make a socket: " + text);
    }
    GSocketConnection* connection = types.create_connection(socket);
    // A GSocketConnection is a GIOStream (what G_IO_STREAM checks, through GObject).
    auto* stream = reinterpret_cast<GIOStream*>(connection);
    (void)types.input_stream(stream);
    (void)types.output_stream(stream);
    types.object_unref(connection);
    types.object_unref(socket);  // closes ends[0]
    ::close(ends[1]);
    return {};
}

}  // namespace

std::span<const char* const> libsecret_types() { return kLibsecretTypes; }

std::expected<void, std::string> prepare(const shared_library::SharedLibrary& library,
                                         std::span<const char* const> more) {
    TypeSystem types;
    std::string error;
    library.bind(types.test_flags, "g_type_test_flags", error);
    library.bind(types.fundamental, "g_type_fundamental", error);
    library.bind(types.class_ref, "g_type_class_ref", error);
    library.bind(types.default_interface_ref, "g_type_default_interface_ref", error);
    library.bind(types.socket_new_from_fd, "g_socket_new_from_fd", error);
    library.bind(types.create_connection, "g_socket_connection_factory_create_connection", error);
    library.bind(types.input_stream, "g_io_stream_get_input_stream", error);
    library.bind(types.output_stream, "g_io_stream_get_output_stream", error);
    library.bind(types.object_unref, "g_object_unref", error);
    library.bind(types.error_free, "g_error_free", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    // Every type is registered before any class is built: a thread that builds
    // a class holds the class lock, and must then find registered whatever
    // that class names.
    std::vector<GType> registered;
    for (const auto& names : {std::span<const char* const>(kDbusClientTypes), more}) {
        for (const char* name : names) {
            auto type = register_type(library, name);
            if (!type) return std::unexpected(std::move(type.error()));
            if (*type) registered.push_back(**type);
        }
    }
    for (const GType type : registered) build_class(types, type);
    return prepare_socket_streams(types);
}

}  // namespace halvix::platform::glib_types
