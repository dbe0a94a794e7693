/*
 * Keeps one listening instance per user. claim() takes an exclusive flock on the lock file, or
 * takes up a lock an earlier image left open across exec, then binds the socket and starts a
 * SocketListener. When another process holds the lock, claim() encodes its own launch and retries
 * try_hand_over until the launch is delivered, an attempt fails, or lock_wait runs out. The
 * SocketListener runs a connection_server on its own thread, where launch_step parses each peer's
 * bytes. Once the one-byte receipt is written, deliver() queues the launch or passes it to the
 * handler. g_claim_fd records the held lock so keep_claim_across_exec() can change its
 * close-on-exec flag.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/connection_server.hpp"
#include "platform/loopback.hpp"
#include "platform/pipe_io.hpp"
#include "platform/private_files.hpp"

namespace halvix::platform::single_instance {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "HLVX";
// The one byte the listener writes back after parsing a whole, well-formed launch; the sender
// counts any other byte, or none before its deadline, as failure.
constexpr char kReceipt = 0x01;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, loopback::os_error_text(errno)); }

using Fd = pipe_io::OwnedFd;

// The lock of this process's claim while it holds one (-1 when none).
std::atomic<int> g_claim_fd{-1};

// Appends the value little-endian, low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// The caller must ensure at + 4 does not pass the end. Each byte is cast to unsigned char first so
// a byte above 0x7F cannot sign-extend into the higher bits.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// The launch in the body of a message (after magic and total length).
std::optional<Launch> decode_body(std::string_view body) {
    // `at` is the read position shared by both lambdas. Each take checks what remains (size - at)
    // before reading, and at never passes size, so the subtraction cannot wrap.
    std::size_t at = 0;
    auto take_u32 = [&]() -> std::optional<std::uint32_t> {
        if (body.size() - at < 4) return std::nullopt;
        const auto v = get_u32(body, at);
        at += 4;
        return v;
    };
    auto take_text = [&]() -> std::optional<std::string> {
        auto length = take_u32();
        // A length longer than the bytes left rejects the whole body, e.g. a claimed 10-byte
        // folder with only 6 bytes remaining.
        if (!length || body.size() - at < *length) return std::nullopt;
        std::string text(body.substr(at, *length));
        at += *length;
        return text;
    };
    auto count = take_u32();
    // The count is checked against kMaxArguments before any argument is read, so a huge count is
    // refused rather than looped over.
    if (!count || *count > kMaxArguments) return std::nullopt;
    auto cwd = take_text();
    if (!cwd) return std::nullopt;
    Launch launch{.args = {}, .cwd = std::move(*cwd)};
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = take_text();
        if (!arg) return std::nullopt;
        launch.args.push_back(std::move(*arg));
    }
    // Trailing bytes after the last argument make the body malformed: the count and lengths must
    // account for every byte exactly.
    if (at != body.size()) return std::nullopt;
    return launch;
}

// Clamped to 0 once the deadline has passed, because poll() would wait without end on a negative
// timeout.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads exactly `size` bytes before the deadline.
bool read_exactly(int fd, std::string& out, std::size_t size, Clock::time_point deadline) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Every pass polls with what is left of the single deadline, so the whole read is bounded,
        // not each chunk.
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero from recv means the peer closed before all bytes came, which fails like an error
        // does.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Never raises SIGPIPE; the socket is left non-blocking.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    return pipe_io::write_all(fd, bytes, deadline).has_value();
}

// The user id the kernel recorded for the process at the other end of this connected Unix socket;
// empty when the option cannot be read.
std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket.native();
    // The path must fit sun_path together with its terminating NUL, hence >=: a path of exactly
    // sizeof sun_path bytes is refused.
    if (text.size() >= sizeof address.sun_path) {
        return std::unexpected(fmt::format("the socket path is too long: {}", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The launch a peer sent once all of it came: more bytes wanted, the receipt
// to answer with (the launch is delivered once it was written), or the end of a
// peer that sent anything but one well-formed launch.
connection_server::Step launch_step(std::string_view received, bool peer_closed,
                                    const std::function<void(Launch)>& deliver) {
    using connection_server::Step;
    // A peer that has closed gets no receipt and no delivery, even if its bytes were complete.
    if (peer_closed) return Step::drop();
    constexpr std::size_t kHeader = 8;
    // First the 8-byte header (magic and body length); the server is asked for only the missing
    // bytes.
    if (received.size() < kHeader) return Step::read(kHeader - received.size());
    if (received.substr(0, 4) != kMagic) return Step::drop();
    const std::uint32_t length = get_u32(received, 4);
    // The declared length is checked before any body bytes are requested, so no more than
    // kMaxMessageBytes are ever asked for.
    if (length > kMaxMessageBytes) return Step::drop();
    // Example: with length 20 and 12 bytes received, 16 more are requested (8 + 20 - 12).
    if (received.size() < kHeader + length) return Step::read(kHeader + length - received.size());
    auto launch = decode_body(received.substr(kHeader));
    if (!launch) return Step::drop();
    // Delivery waits for the callback to report the receipt was written, so a peer that vanishes
    // before the reply causes no delivery.
    return Step::reply(std::string(1, kReceipt), [deliver, launch = std::move(*launch)](bool written) {
        if (written) deliver(launch);
    });
}

// Owns the lock and listening descriptors and the socket path. The serving thread calls deliver()
// for each launch, while set_handler() replays launches queued before any handler existed. mutex_
// guards handler_ and pending_; deliver_mutex_ makes handler calls one at a time and keeps their
// order.
class SocketListener final : public Listener {
public:
    // Listens on `listening` from a thread of its own until destroyed.
    static std::expected<std::unique_ptr<SocketListener>, std::string> start(Fd lock, Fd listening, fs::path socket,
                                                                           const Options& options) {
        // The object is built before the server so the lambdas can capture its raw pointer; it
        // outlives both server and thread because stop_taking_launches() joins and resets them
        // first.
        std::unique_ptr<SocketListener> listener(new SocketListener(std::move(lock), std::move(listening), std::move(socket)));
        SocketListener* self = listener.get();
        auto server = connection_server::Server::create(
            self->listening_.get(),
            connection_server::Limits{
                .deadline = options.read_timeout, .max_connections = options.max_connections, .own_user_only = true},
            [self](std::string_view received, bool peer_closed) {
                return launch_step(received, peer_closed, [self](Launch launch) { self->deliver(std::move(launch)); });
            });
        if (!server) return std::unexpected(server.error());
        self->server_.emplace(std::move(*server));
        // The thread starts only after server_ is set, because serve() dereferences it.
        self->thread_ = std::jthread([self](std::stop_token stop) { self->serve(stop); });
        return listener;
    }

    // The thread is stopped and the socket removed before g_claim_fd is cleared; the members are
    // destroyed afterwards.
    ~SocketListener() override {
        stop_taking_launches();
        // The lock goes with lock_ (closing its descriptor releases it).
        g_claim_fd.store(-1);
    }

    void stop_taking_launches() override {
        // stop_mutex_ and stopped_ make any later call, including the destructor's, return at
        // once.
        const std::lock_guard stopping(stop_mutex_);
        if (stopped_) return;
        stopped_ = true;
        thread_.request_stop();
        // The wake follows the stop request so the serving thread can return from serve_once and
        // see the stop before join().
        if (server_) server_->wake();
        if (thread_.joinable()) thread_.join();
        // The server is released before the listening descriptor it was created on.
        server_.reset();
        listening_.reset();
        // Still the holder of the lock: no other instance has bound a socket here.
        ::unlink(socket_.c_str());
    }

    void set_handler(Handler handler) override {
        // Held first, so that launches arriving meanwhile wait for the kept ones.
        const std::lock_guard delivering(deliver_mutex_);
        // Queued launches are moved out under mutex_ but called outside it, because call() takes
        // mutex_ itself.
        std::deque<Launch> waiting;
        {
            const std::lock_guard lock(mutex_);
            handler_ = std::move(handler);
            waiting.swap(pending_);
        }
        for (const Launch& launch : waiting) call(launch);
    }

private:
    SocketListener(Fd lock, Fd listening, fs::path socket)
        : lock_(std::move(lock)), listening_(std::move(listening)), socket_(std::move(socket)) {
        // Published so keep_claim_across_exec() can reach the lock from any thread.
        g_claim_fd.store(lock_.get());
    }

    // The handler is copied under mutex_ and run without it held. Any exception it throws is
    // swallowed, so it cannot end the serving thread.
    void call(const Launch& launch) {
        Handler handler;
        {
            const std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (!handler) return;
        try {
            handler(launch);
        } catch (...) {
        }
    }

    // The handler check and the push share mutex_ with the swap in set_handler(). A launch is
    // therefore either queued before the swap and replayed, or finds the new handler.
    void deliver(Launch launch) {
        {
            const std::lock_guard lock(mutex_);
            if (!handler_) {
                pending_.push_back(std::move(launch));
                return;
            }
        }
        // set_handler() holds deliver_mutex_ while it replays the queue, so a new launch waits
        // behind the queued ones and order is kept.
        const std::lock_guard delivering(deliver_mutex_);
        call(launch);
    }

    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            // Accepting fails only while the process is out of descriptors (or
            // worse): try again a little later rather than spin.
            if (auto served = server_->serve_once(std::nullopt); !served) pause(stop);
        }
    }

    // Waits up to 100 ms or until a stop is requested. The predicate is always false, so only the
    // stop token or the timeout ends the wait; the mutex and condition variable exist for this
    // call alone.
    static void pause(const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }

    Fd lock_;
    Fd listening_;
    fs::path socket_;
    std::optional<connection_server::Server> server_;
    std::mutex mutex_;
    std::mutex deliver_mutex_;
    Handler handler_;
    std::deque<Launch> pending_;
    std::mutex stop_mutex_;
    bool stopped_ = false;  // under stop_mutex_
    std::jthread thread_;
};

// The descriptor of the lock file (`lock`'s file) that the image before this
// one left open at a restart, once it is this process's lock again (none
// when there is none: a start that is no restart).
Fd inherited_lock(int lock) {
    // Device and inode identify the lock file; an inherited descriptor counts only if it refers to
    // the same file.
    struct stat wanted {};
    if (::fstat(lock, &wanted) != 0) return {};
    // Lists every open descriptor number of this process. Standard streams, the freshly opened
    // lock descriptor and the directory's own descriptor are skipped.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return {};
    std::vector<int> candidates;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Names that are not whole numbers, such as "." and "..", fail the end check and are
        // skipped.
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == lock || fd == ::dirfd(fds)) continue;
        candidates.push_back(static_cast<int>(fd));
    }
    ::closedir(fds);
    for (const int fd : candidates) {
        // Passed on across an exec: not close-on-exec (every descriptor of
        // this process's own is).
        const int flags = ::fcntl(fd, F_GETFD);
        // Only a descriptor without close-on-exec can have survived an exec, which is what
        // keep_claim_across_exec(true) leaves on the old image's lock.
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != wanted.st_dev ||
            info.st_ino != wanted.st_ino) {
            continue;
        }
        // Held already by this descriptor's open file (the old image's lock),
        // or free: either way it is this process's now.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Close-on-exec is set again above, so a later exec closes the lock unless
        // keep_claim_across_exec(true) is called. The returned Fd now owns the descriptor.
        return Fd(fd);
    }
    return {};
}

// Delivered ends the caller's loop with success, and Failed ends it with the error text.
// NobodyListens makes the caller retry until its own deadline.
enum class Attempt { Delivered, NobodyListens, Failed };

// One try at handing the launch over; NobodyListens when no listener answers
// at the socket (yet, or any more).
std::pair<Attempt, std::string> try_hand_over(const fs::path& socket, const std::string& message,
                                              Clock::time_point deadline) {
    auto address = socket_address(socket);
    if (!address) return {Attempt::Failed, address.error()};
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {Attempt::Failed, errno_text("cannot create a socket")};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // A refused or absent socket, or EAGAIN, means no listener is accepting right now, perhaps
        // one that is starting or ending. The caller retries instead of failing.
        if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return {Attempt::NobodyListens, {}};
        return {Attempt::Failed, errno_text("cannot reach the running instance")};
    }
    const auto uid = peer_uid(fd.get());
    // The sender checks the listener's user too, so a launch is never written to a socket served
    // by another user.
    if (!uid || *uid != ::geteuid()) return {Attempt::Failed, "the running instance belongs to another user"};
    if (!write_all(fd.get(), message, deadline)) return {Attempt::Failed, "cannot send the launch to the running instance"};
    std::string receipt;
    if (!read_exactly(fd.get(), receipt, 1, deadline) || receipt[0] != kReceipt) {
        return {Attempt::Failed, "the running instance did not confirm the launch"};
    }
    return {Attempt::Delivered, {}};
}

}  // namespace

// The body is built first so its size is known for the header. Example: no arguments and cwd "/a"
// give a 10-byte body (count 4, length 4, 2 bytes) and an 18-byte message. The field order matches
// what decode_body reads.
std::string encode(const Launch& launch) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
    put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
    body += launch.cwd;
    for (const std::string& arg : launch.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    std::string message(kMagic);
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

// An unset or relative XDG_RUNTIME_DIR falls back to the temporary folder, then to /tmp if none is
// found; the uid in the name keeps users apart there.
fs::path default_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "halvix";
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) temp = "/tmp";
    return temp / fmt::format("halvix-{}", ::geteuid());
}

// A failure from ensure_private_dir is reduced to its message text.
std::expected<void, std::string> prepare_folder(const fs::path& folder) {
    auto prepared = private_files::ensure_private_dir(folder);
    if (!prepared) return std::unexpected(std::move(prepared.error().message));
    return {};
}

// Does nothing without a held claim. Only the descriptor flag changes, so the flock itself stays
// held either way.
void keep_claim_across_exec(bool keep) noexcept {
    const int fd = g_claim_fd.load();
    if (fd < 0) return;
    (void)::fcntl(fd, F_SETFD, keep ? 0 : FD_CLOEXEC);
}

std::expected<void, std::string> hand_over(const fs::path& socket, const Launch& launch,
                                           std::chrono::milliseconds timeout) {
    // One deadline covers all retries, including each attempt's send and its wait for the receipt.
    const auto deadline = Clock::now() + timeout;
    const std::string message = encode(launch);
    while (true) {
        auto [attempt, text] = try_hand_over(socket, message, deadline);
        if (attempt == Attempt::Delivered) return {};
        if (attempt == Attempt::Failed) return std::unexpected(text);
        if (Clock::now() >= deadline) return std::unexpected(std::string("the running instance does not answer"));
        // A short pause between attempts while nobody listens yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::expected<std::variant<std::unique_ptr<Listener>, HandedOver>, std::string> claim(const fs::path& folder,
                                                                                     const Launch& self,
                                                                                     const Options& options) {
    HALVIX_TRY(prepare_folder(folder));
    const fs::path lock_path = folder / kLockFileName;
    const fs::path socket_path = folder / kSocketFileName;
    auto address = socket_address(socket_path);
    // The socket path is checked before anything is opened, so an overlong path fails early.
    HALVIX_TRY(address);

    // O_NOFOLLOW refuses a symbolic link at the lock path. The file is only opened here; locking
    // comes in the loop below.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return std::unexpected(errno_text(fmt::format("cannot open {}", lock_path.string())));

    // A restart's new image: the lock the old one held is this one's.
    if (Fd inherited = inherited_lock(lock.get()); inherited.valid()) lock = std::move(inherited);

    // give_up bounds the wait for a lock holder that never listens; each hand-over attempt still
    // has its own hand_over_timeout.
    const auto give_up = Clock::now() + options.lock_wait;
    const std::string message = encode(self);
    while (true) {
        // The non-blocking lock lets the loop try a hand-over while another process holds it.
        // EINTR is treated like a held lock, and the loop tries again.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("cannot lock the instance file"));
        // Another instance holds the lock: hand the launch over to it. One
        // that does not listen is starting or ending: wait for it.
        auto [attempt, text] = try_hand_over(socket_path, message, Clock::now() + options.hand_over_timeout);
        if (attempt == Attempt::Delivered) return HandedOver{};
        if (attempt == Attempt::Failed) return std::unexpected(text);
        if (Clock::now() >= give_up) return std::unexpected(std::string("the running instance does not answer"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The first instance: a fresh socket replaces whatever a former one left.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text(fmt::format("cannot remove {}", socket_path.string())));
    }
    Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening.valid()) return std::unexpected(errno_text("cannot create a socket"));
    // Binding happens only once the lock is held, so two instances never bind here at the same
    // time.
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(errno_text(fmt::format("cannot bind {}", socket_path.string())));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listening.get(), SOMAXCONN) != 0) return std::unexpected(errno_text("cannot listen"));
    // The lock moves into the listener and stays held until the listener is destroyed.
    auto started = SocketListener::start(std::move(lock), std::move(listening), socket_path, options);
    if (!started) return std::unexpected(fmt::format("cannot listen: {}", started.error()));
    std::unique_ptr<Listener> listener = std::move(*started);
    return listener;
}

}  // namespace halvix::platform::single_instance
