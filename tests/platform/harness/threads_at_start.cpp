// The desktop application's first minutes in one process: the libraries' set-up
// on the main thread, as main() does it, then the threads that first use them
// released at the same moment, as start-up's background jobs are:
//
//   keyring   the credential store's selection (the keyring's availability probe)
//             and the data key read or made, through libsecret
//   resume    the resume watch's logind attempt over GIO (a connection to the
//             system bus, its authentication and one call)
//   http      one request through libcurl
//   plist     one XML property list through libplist
//   brotli    one stream through libbrotlidec
//   url       one international host name through libidn2
//
//   threads_at_start [--without-set-up] [--types] SECONDS
//
// The buses are the ones DBUS_SESSION_BUS_ADDRESS (a Secret Service on it) and
// DBUS_SYSTEM_BUS_ADDRESS name. It prints one line per thread and exits 0 once
// all have ended. When they have not ended within SECONDS it prints "stuck",
// the names of the threads still out and a dump of every thread's stack (gdb,
// when installed), and exits 5.
//
// --types also lists the GObject types registered after the set-up ("late TYPE"),
// marking those whose registration takes GLib's class lock (a type that
// implements an interface, or an interface that requires another) as
// "late-locking TYPE"; it exits 4 when there is one. --without-set-up leaves the
// set-up out: each library is then loaded, and set up, by its first user (as in
// a short command-line mode).
#include <glib-object.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/credential_store.hpp"
#include "platform/brotli.hpp"
#include "platform/http/client.hpp"
#include "platform/libraries.hpp"
#include "platform/plist.hpp"
#include "platform/process.hpp"
#include "platform/resume_monitor.hpp"
#include "platform/shared_library.hpp"
#include "platform/url.hpp"

namespace {

namespace platform = halvix::platform;
namespace credential_store = halvix::infrastructure::credential_store;
using namespace std::chrono_literals;

std::mutex g_print;

void say(const std::string& line) {
    const std::lock_guard lock(g_print);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The GObject types registered so far, by walking the type tree from every
// fundamental type; the library is already loaded.
struct TypeTree {
    decltype(&::g_type_fundamental_next) fundamental_next = nullptr;
    decltype(&::g_type_name) name = nullptr;
    decltype(&::g_type_children) children = nullptr;
    decltype(&::g_type_interfaces) interfaces = nullptr;
    decltype(&::g_type_interface_prerequisites) prerequisites = nullptr;
    decltype(&::g_type_fundamental) fundamental = nullptr;
    decltype(&::g_free) free = nullptr;

    void walk(GType type, std::set<GType>& into) const {
        into.insert(type);
        guint count = 0;
        GType* list = children(type, &count);
        for (guint i = 0; i < count; ++i) walk(list[i], into);
        free(list);
    }

    [[nodiscard]] std::set<GType> registered() const {
        std::set<GType> types;
        for (GType root = G_TYPE_MAKE_FUNDAMENTAL(1); root < fundamental_next(); root += G_TYPE_MAKE_FUNDAMENTAL(1)) {
            if (name(root) != nullptr) walk(root, types);
        }
        return types;
    }

    // Registering it takes the class lock.
    [[nodiscard]] bool locks(GType type) const {
        guint count = 0;
        GType* list = interfaces(type, &count);
        free(list);
        if (count > 0) return true;
        if (fundamental(type) != G_TYPE_INTERFACE) return false;
        list = prerequisites(type, &count);
        free(list);
        return count > 0;
    }
};

std::optional<TypeTree> type_tree() {
    auto library = platform::shared_library::SharedLibrary::open({"libgobject-2.0.so.0"});
    if (!library) {
        say("types: " + library.error());
        return std::nullopt;
    }
    TypeTree tree;
    std::string error;
    library->bind(tree.fundamental_next, "g_type_fundamental_next", error);
    library->bind(tree.name, "g_type_name", error);
    library->bind(tree.children, "g_type_children", error);
    library->bind(tree.interfaces, "g_type_interfaces", error);
    library->bind(tree.prerequisites, "g_type_interface_prerequisites", error);
    library->bind(tree.fundamental, "g_type_fundamental", error);
    library->bind(tree.free, "g_free", error);
    if (!error.empty()) {
        say("types: " + error);
        return std::nullopt;
    }
    return tree;
}

// What each thread does first, as the application's own jobs do.
void keyring() {
    auto& store = credential_store::default_store();
    auto key = credential_store::get_or_create_master_key(store);
    say(std::string("keyring ") + std::string(credential_store::backend_name(store.kind())) + " " +
        (key ? "key" : "error " + key.error()));
}

void resume() {
    std::stop_source never;
    auto watched = platform::resume::watch_logind(never.get_token(), [] {});
    say("resume " + (watched ? std::string("ended") : watched.error()));
}

void http() {
    platform::http::Request request;
    // A port nothing listens on: refused at once, after libcurl's set-up.
    request.url = "http://127.0.0.1:9/";
    request.timeout = 5s;
    auto sent = platform::http::send(request);
    say("http " + (sent ? std::to_string(sent->status) : sent.error().message));
}

void plist() {
    auto parsed = platform::plist::parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>");
    say("plist " + (parsed ? std::string("read") : parsed.error()));
}

void brotli() {
    // "ab" as one brotli stream.
    const std::string stream("\x8b\x00\x80\x61\x62\x03", 6);
    auto decoded = platform::brotli::decode(stream, 2);
    say("brotli " + (decoded ? *decoded : decoded.error()));
}

void url() {
    auto parsed = platform::url::parse("https://b\xc3\xbc" "cher.example/");
    say("url " + (parsed ? parsed->hostname() : parsed.error()));
}

// Everything this process can say about where its threads wait.
void dump_threads() {
    std::fflush(stdout);
    if (std::filesystem::exists("/usr/bin/gdb")) {
        // Lets a child trace this process where ptrace is limited to ancestors.
        (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        platform::process::SpawnOptions options;
        options.executable = "/usr/bin/gdb";
        options.args = {"-p", std::to_string(::getpid()), "-batch", "-nx", "-ex", "thread apply all bt"};
        auto dumped = platform::process::run(options, 60s);
        if (dumped) {
            say(dumped->stdout_text);
            return;
        }
        say("gdb: " + dumped.error());
    }
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string line = "thread " + task.path().filename().string();
        for (const char* what : {"comm", "wchan"}) {
            if (std::FILE* file = std::fopen((task.path() / what).c_str(), "r")) {
                char text[256] = {};
                const std::size_t got = std::fread(text, 1, sizeof(text) - 1, file);
                std::fclose(file);
                line += std::string(" ") + what + "=" + std::string(text, got);
                while (!line.empty() && line.back() == '\n') line.pop_back();
            }
        }
        say(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool set_up = true;
    bool types = false;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-set-up") == 0) {
            set_up = false;
        } else if (std::strcmp(argv[i], "--types") == 0) {
            types = true;
        } else {
            seconds = std::atol(argv[i]);
        }
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: threads_at_start [--without-set-up] [--types] SECONDS\n");
        return 2;
    }

    if (set_up) {
        for (const std::string& reason : platform::libraries::set_up()) say("set-up: " + reason);
    }
    std::optional<TypeTree> tree;
    std::set<GType> before;
    if (types) {
        tree = type_tree();
        if (!tree) return 3;
        before = tree->registered();
    }

    const std::vector<std::pair<const char*, void (*)()>> jobs{
        {"keyring", keyring}, {"resume", resume}, {"http", http},
        {"plist", plist},     {"brotli", brotli}, {"url", url},
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> running;
    for (const auto& job : jobs) running.insert(job.first);
    std::latch together(static_cast<std::ptrdiff_t>(jobs.size()));
    std::vector<std::thread> threads;
    for (const auto& [name, work] : jobs) {
        threads.emplace_back([&, name = std::string(name), work = work] {
            together.arrive_and_wait();
            work();
            const std::lock_guard lock(mutex);
            running.erase(name);
            changed.notify_all();
        });
    }

    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return running.empty(); })) {
            std::string out;
            for (const auto& name : running) out += " " + name;
            say("stuck after " + std::to_string(seconds) + " s, still running:" + out);
            lock.unlock();
            dump_threads();
            std::_Exit(5);
        }
    }
    for (auto& thread : threads) thread.join();

    if (types) {
        int late_locking = 0;
        for (GType type : tree->registered()) {
            if (before.contains(type)) continue;
            const bool locks = tree->locks(type);
            late_locking += locks ? 1 : 0;
            say(std::string(locks ? "late-locking " : "late ") + tree->name(type));
        }
        if (late_locking > 0) return 4;
    }
    say("done");
    return 0;
}
