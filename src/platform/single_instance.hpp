#pragma once
// One running instance of the desktop application per user.
//
// The first instance holds an exclusive lock on `instance.lock` in a private
// folder ($XDG_RUNTIME_DIR/halvix, mode 0700) and listens on the Unix socket
// `instance.sock` beside it. A later launch finds the lock taken, connects,
// hands over its arguments and working folder, waits for the receipt and ends.
// The listener accepts only peers running as its own user (SO_PEERCRED), and the
// launching side talks only to a listener of its own user. The listener serves
// its peers side by side (platform/connection_server.hpp): a peer that connects
// and stays silent keeps no later launch waiting.
//
// Wire form of one hand-over (all numbers 32-bit, little-endian):
//   "HLVX" · count of arguments · length and bytes of the working folder ·
//   for each argument its length and bytes
// answered by the one byte 0x01 once the launch was received.
//
// The claim lasts as long as anything of the first instance can act. Once its
// exit begins it takes no more launches (the socket goes, the lock stays): a
// later launch then waits for the lock, and becomes the first instance once
// the old one has ended. A restart passes the lock on to the new image of the
// process (keep_claim_across_exec()), whose claim() takes it up, so that no
// launch slips in between the two images.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace halvix::platform::single_instance {

namespace fs = std::filesystem;

struct Launch {
    std::vector<std::string> args;  // every argument, the program name first
    std::string cwd;

    bool operator==(const Launch&) const = default;
};

inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kSocketFileName = "instance.sock";
// Bounds of one hand-over: the listener refuses anything larger.
inline constexpr std::size_t kMaxArguments = 4096;
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// $XDG_RUNTIME_DIR/halvix when XDG_RUNTIME_DIR is an absolute path, else
// <temporary folder>/halvix-<uid>.
fs::path default_folder();

// Creates the folder (missing parents too) and makes sure it is a real folder
// (not a link) owned by this user with mode 0700, narrowing a wider mode.
std::expected<void, std::string> prepare_folder(const fs::path& folder);

// The listening first instance. Launches are delivered on the listener's own
// thread, in the order they were received whole; those that arrive before a handler is installed are
// kept and delivered when it is.
class Listener {
public:
    using Handler = std::function<void(const Launch& launch)>;

    virtual ~Listener() = default;
    virtual void set_handler(Handler handler) = 0;
    // No later launch is taken from now on (the socket goes); the lock stays
    // held until the listener is destroyed (or passes to the image a restart
    // starts).
    virtual void stop_taking_launches() = 0;
};

struct Options {
    // How long a later launch keeps trying to reach the first instance (which
    // may hold the lock but not listen yet) and waits for its receipt.
    std::chrono::milliseconds hand_over_timeout{std::chrono::seconds(5)};
    // How long a later launch waits for an instance that holds the lock but
    // does not listen: one that is ending (its exit is bounded by 10 s, and a
    // restart's new image takes a moment to listen again), or starting.
    std::chrono::milliseconds lock_wait{std::chrono::seconds(30)};
    // How long the listener gives one peer, from its connection, to send its
    // whole launch and take the receipt. Peers are served side by side, so a
    // silent one holds up nobody else while it waits.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
    // Peers connected at once at most; a new one beyond drops the oldest.
    std::size_t max_connections = 128;
};

struct HandedOver {};

// Takes the lock in `folder` (prepared first), or takes up the one the image
// before this one passed on at a restart. The listener when this process is
// the first instance (it keeps the lock and the socket until it is destroyed),
// HandedOver when another instance held the lock and received `self`, or an
// error text (the folder is unusable, or the running instance could not be
// reached in time).
std::expected<std::variant<std::unique_ptr<Listener>, HandedOver>, std::string> claim(
    const fs::path& folder, const Launch& self, const Options& options = {});

// Whether the lock this process holds as the first instance stays open across
// an exec (true) or closes with it (false, the default). Safe at any moment,
// from any thread; does nothing while this process holds no claim.
void keep_claim_across_exec(bool keep) noexcept;

// Sends `launch` to the listener at `socket` and waits for its receipt.
std::expected<void, std::string> hand_over(const fs::path& socket, const Launch& launch,
                                           std::chrono::milliseconds timeout);

// The byte form of a launch as it goes over the socket (tests).
std::string encode(const Launch& launch);

}  // namespace halvix::platform::single_instance
