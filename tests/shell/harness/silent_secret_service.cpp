// A Secret Service that never answers a read: it owns org.freedesktop.secrets
// on the session bus, answers what the availability probe asks (the service's
// and the default collection's properties, the alias "default") and opens
// sessions, but keeps every search, secret read, unlock and item creation
// waiting for good, as a keyring does whose unlock prompt nobody sees.
//
//   silent_secret_service [--answer-after N]   (DBUS_SESSION_BUS_ADDRESS names the bus)
//
// With --answer-after it keeps only the first N calls so, and from then on
// answers every search with no item found: a keyring that comes back.
//
// It prints "ready" on its standard output once it owns the name, "held"
// with the call's name for every call it keeps and "answered" with the
// call's name for every search it answers, and runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/>
      <arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/>
      <arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>
)xml";

// The calls left waiting: kept, so that they are never answered (nor failed
// by their end).
GPtrArray* g_waiting = nullptr;
// How many calls are kept before the searches are answered; -1: all of them.
long g_answer_after = -1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const bool service = std::strcmp(interface, "org.freedesktop.Secret.Service") == 0;
    if (service && std::strcmp(method, "OpenSession") == 0) {
        const gchar* algorithm = nullptr;
        GVariant* input = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, &input);
        g_variant_unref(input);
        if (std::strcmp(algorithm, "plain") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "only plain sessions");
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
        return;
    }
    if (service && std::strcmp(method, "ReadAlias") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollectionPath));
        return;
    }
    if (std::strcmp(method, "Close") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (g_answer_after >= 0 && g_waiting->len >= static_cast<guint>(g_answer_after) &&
        std::strcmp(method, "SearchItems") == 0) {
        const gchar* none[] = {nullptr};
        g_dbus_method_invocation_return_value(
            invocation, service ? g_variant_new("(^ao^ao)", none, none) : g_variant_new("(^ao)", none));
        std::printf("answered %s.%s\n", interface, method);
        std::fflush(stdout);
        return;
    }
    // Searches, reads, unlocks and writes: never answered.
    g_ptr_array_add(g_waiting, g_object_ref(invocation));
    std::printf("held %s.%s\n", interface, method);
    std::fflush(stdout);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* property, GError**, gpointer) {
    if (std::strcmp(interface, "org.freedesktop.Secret.Service") == 0) {
        const gchar* collections[] = {kCollectionPath};
        return g_variant_new_objv(collections, 1);
    }
    if (std::strcmp(property, "Items") == 0) return g_variant_new_objv(nullptr, 0);
    if (std::strcmp(property, "Label") == 0) return g_variant_new_string("Login");
    if (std::strcmp(property, "Locked") == 0) return g_variant_new_boolean(FALSE);
    return g_variant_new_uint64(1700000000);
}

const GDBusInterfaceVTable kVTable = {on_call, on_property, nullptr, {}};

void register_objects(GDBusConnection* connection, GDBusNodeInfo* node) {
    const struct {
        const char* path;
        const char* interface;
    } objects[] = {
        {kServicePath, "org.freedesktop.Secret.Service"},
        {kCollectionPath, "org.freedesktop.Secret.Collection"},
        {"/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection"},
        {kSessionPath, "org.freedesktop.Secret.Session"},
    };
    for (const auto& object : objects) {
        GError* error = nullptr;
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, object.interface);
        if (g_dbus_connection_register_object(connection, object.path, info, &kVTable, nullptr, nullptr, &error) ==
            0) {
            std::fprintf(stderr, "cannot serve %s: %s\n", object.path, error->message);
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--answer-after") == 0) g_answer_after = std::stol(argv[2]);
    g_waiting = g_ptr_array_new();
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) {
        std::fprintf(stderr, "bad introspection: %s\n", error->message);
        return 1;
    }
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    register_objects(connection, node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "cannot own org.freedesktop.secrets: %s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        std::fprintf(stderr, "org.freedesktop.secrets is owned by another\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
