// A Secret Service that never answers a read: it owns org.freedesktop.secrets
// on the session bus, answers what the availability probe asks (the service's
// and the default collection's properties, the alias "default") and opens
// sessions, but keeps every search, secret read, unlock and item creation
// waiting for good, as a keyring does whose unlock prompt nobody sees.
//
//   silent_secret_service                      (DBUS_SESSION_BUS_ADDRESS names the bus)
//   silent_secret_service --answer-after N
//   silent_secret_service --silent-while FILE
//   silent_secret_service --hold-all
//   silent_secret_service --fail-with ERROR-NAME
//
// With --silent-while it is a keyring that keeps its items in memory and answers
// searches, reads and item creations, except while FILE exists: the calls that
// come then are kept waiting for good, as above (a test makes the keyring go
// silent at the call it chooses, and answer again, by making and removing FILE).
//
// With --answer-after it keeps only the first N calls so, and from then on
// answers every search with no item found: a keyring that comes back.
//
// With --hold-all it answers nothing at all, not even the properties and the
// alias that the availability probe asks for: a keyring stuck as a whole.
//
// With --fail-with it answers every search, read, unlock and write at once with
// that D-Bus error (as the bus or GDBus end a call that ran out of time:
// org.freedesktop.DBus.Error.NoReply, or GIO's own time-out sent as
// org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code24), and prints
// "failed" with the call's name for each.
//
// It prints "ready" on its standard output once it owns the name, "held"
// with the call's name for every call it keeps and "answered" with the
// call's name for every search it answers, and runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// --silent-while: the file whose presence makes the keyring silent; empty when
// it never answers.
std::string g_silent_while;
// --fail-with: the D-Bus error every search, read, unlock and write gets.
std::string g_fail_with;

struct Item {
    std::string path;
    std::map<std::string, std::string> attributes;
    std::string value;
    std::string content_type;
};
std::vector<Item> g_items;

bool answering() {
    return !g_silent_while.empty() && !g_file_test(g_silent_while.c_str(), G_FILE_TEST_EXISTS);
}

std::map<std::string, std::string> attributes_of(GVariant* dictionary) {
    std::map<std::string, std::string> out;
    GVariantIter iter;
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    g_variant_iter_init(&iter, dictionary);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) out[key] = value;
    return out;
}

bool matches(const Item& item, const std::map<std::string, std::string>& wanted) {
    for (const auto& [key, value] : wanted) {
        const auto found = item.attributes.find(key);
        if (found == item.attributes.end() || found->second != value) return false;
    }
    return true;
}

GVariant* paths_matching(GVariant* dictionary) {
    const auto wanted = attributes_of(dictionary);
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const Item& item : g_items) {
        if (matches(item, wanted)) g_variant_builder_add(&paths, "o", item.path.c_str());
    }
    return g_variant_builder_end(&paths);
}

GVariant* bytes_of(const std::string& text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

// The answers of a keyring that answers (plain sessions only).
void answer(const gchar* interface, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const bool service = std::strcmp(interface, "org.freedesktop.Secret.Service") == 0;
    if (std::strcmp(method, "SearchItems") == 0) {
        GVariant* wanted = g_variant_get_child_value(parameters, 0);
        GVariant* found = paths_matching(wanted);
        g_variant_unref(wanted);
        if (service) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ao@ao)", found, g_variant_new_objv(nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", found));
        }
        return;
    }
    if (service && std::strcmp(method, "Unlock") == 0) {
        GVariant* objects = g_variant_get_child_value(parameters, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
        return;
    }
    if (service && std::strcmp(method, "GetSecrets") == 0) {
        GVariant* items = nullptr;
        const gchar* session = nullptr;
        g_variant_get(parameters, "(@ao&o)", &items, &session);
        GVariantBuilder secrets;
        g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
        GVariantIter iter;
        const gchar* path = nullptr;
        g_variant_iter_init(&iter, items);
        while (g_variant_iter_next(&iter, "&o", &path)) {
            for (const Item& item : g_items) {
                if (item.path != path) continue;
                g_variant_builder_add(&secrets, "{o(o@ay@ays)}", path, session, bytes_of(""), bytes_of(item.value),
                                      item.content_type.c_str());
            }
        }
        g_variant_unref(items);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
        return;
    }
    if (!service && std::strcmp(method, "CreateItem") == 0) {
        GVariant* properties = nullptr;
        GVariant* secret = nullptr;
        gboolean replace = FALSE;
        g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
        std::map<std::string, std::string> attributes;
        if (GVariant* given = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                                     G_VARIANT_TYPE("a{ss}"))) {
            attributes = attributes_of(given);
            g_variant_unref(given);
        }
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
        const gchar* content_type = nullptr;
        g_variant_get_child(secret, 3, "&s", &content_type);
        Item made{"", attributes, std::string(data, size), content_type};
        g_variant_unref(value);
        g_variant_unref(secret);
        g_variant_unref(properties);
        Item* kept = nullptr;
        if (replace) {
            for (Item& item : g_items) {
                if (item.attributes == attributes) kept = &item;
            }
        }
        if (kept != nullptr) {
            made.path = kept->path;
            *kept = std::move(made);
        } else {
            made.path = std::string(kCollectionPath) + "/i" + std::to_string(g_items.size() + 1);
            g_items.push_back(std::move(made));
            kept = &g_items.back();
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kept->path.c_str(), "/"));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method);
}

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
    if (answering()) {
        answer(interface, method, parameters, invocation);
        return;
    }
    if (!g_fail_with.empty()) {
        std::printf("failed %s.%s\n", interface, method);
        std::fflush(stdout);
        g_dbus_method_invocation_return_dbus_error(invocation, g_fail_with.c_str(), "the call was not answered in time");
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
    if (std::strcmp(property, "Items") == 0) {
        std::vector<const gchar*> paths;
        for (const Item& item : g_items) paths.push_back(item.path.c_str());
        return g_variant_new_objv(paths.data(), static_cast<gssize>(paths.size()));
    }
    if (std::strcmp(property, "Label") == 0) return g_variant_new_string("Login");
    if (std::strcmp(property, "Locked") == 0) return g_variant_new_boolean(FALSE);
    return g_variant_new_uint64(1700000000);
}

// --hold-all: every method call that comes in is kept from the objects (so
// nothing answers it, not even GDBus's own properties interface).
GDBusMessage* hold_every_call(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const gchar* interface = g_dbus_message_get_interface(message);
    std::printf("held %s.%s\n", interface != nullptr ? interface : "", g_dbus_message_get_member(message));
    std::fflush(stdout);
    g_ptr_array_add(g_waiting, message);
    return nullptr;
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
    bool hold_all = false;
    if (argc == 2 && std::strcmp(argv[1], "--hold-all") == 0) {
        hold_all = true;
    } else if (argc == 3 && std::strcmp(argv[1], "--fail-with") == 0) {
        g_fail_with = argv[2];
    } else if (argc == 3 && std::strcmp(argv[1], "--answer-after") == 0) {
        g_answer_after = std::stol(argv[2]);
    } else if (argc == 3 && std::strcmp(argv[1], "--silent-while") == 0) {
        g_silent_while = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--answer-after N | --silent-while FILE | --hold-all | --fail-with ERROR-NAME]\n", argv[0]);
        return 2;
    }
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
    if (hold_all) g_dbus_connection_add_filter(connection, hold_every_call, nullptr, nullptr);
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
