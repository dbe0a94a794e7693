/*
 * Runs the proxy mode: after opening the database and log folder and logging the start, it builds
 * the runtime projection for the optional server slug, spawns the runtime child with three pipes
 * and writes one control frame to the child's stdin. It then relays this process's stdin to the
 * child and the child's stdout to this process's stdout. A reader thread takes the child's stderr,
 * with the database and log folder, writing to this process's stderr. It waits for the child and
 * returns its exit code.
 */
#include "application/desktop_runtime/mcp_proxy.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "application/desktop_runtime/mcp_runtime.hpp"
#include "common/try.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

namespace halvix::application::desktop_runtime {

namespace {

namespace logging = infrastructure::logging;
namespace protocol = infrastructure::sidecar_protocol;
namespace pipe_io = platform::pipe_io;
namespace process = platform::process;

// This process's own standard streams, the outer ends of the relays.
constexpr int kStdinFd = 0;
constexpr int kStdoutFd = 1;
constexpr int kStderrFd = 2;
// Asked size for each relay pipe, 1 MiB; a failure to grow it is ignored below.
constexpr std::size_t kRelayPipeBytes = 1024 * 1024;

// Kills and reaps the child, ignoring errors of both, and passes `error` on.
std::unexpected<std::string> abandon(process::Child& child, std::string error) {
    child.kill();
    (void)child.wait();
    return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::int32_t, std::string> run_mcp_proxy_mode(std::optional<std::string_view> server_slug) {
    auto database_file = infrastructure::sqlite::database_path();
    HALVIX_TRY(database_file);
    auto database = infrastructure::sqlite::DesktopDatabase::open_path(*database_file);
    HALVIX_TRY(database);
    auto log_folder = logging::default_log_directory();
    HALVIX_TRY(log_folder);

    logging::append_stdio_line(*log_folder,
                               fmt::format("[INFO] Desktop v2 MCP proxy starting pid={}", process::current_pid()));

    auto projection = mcp_runtime_projection(server_slug);
    HALVIX_TRY(projection);
    auto runtime = checked_runtime_paths();
    HALVIX_TRY(runtime);

    process::SpawnOptions options;
    options.executable = runtime->executable;
    options.args = {runtime->script.string()};
    // Set in the child's environment alongside the removals below.
    options.env_set = {{"HALVIX_MCP_RUNTIME_CONTROL_STDIN", "1"}};
    // The HTTP sidecar's variables must not switch this child into HTTP mode.
    options.env_remove = {"HALVIX_MCP_HTTP_SERVER", "HALVIX_MCP_HTTP_PORT"};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto spawned = process::spawn(options);
    if (!spawned) return std::unexpected(fmt::format(fmt::runtime(kProxySpawnFailed), spawned.error()));
    process::Child child = std::move(*spawned);

    // Larger pipes to and from the child: fewer wake-ups per megabyte relayed.
    (void)pipe_io::grow_pipe(child.stdin_fd(), kRelayPipeBytes);
    (void)pipe_io::grow_pipe(child.stdout_fd(), kRelayPipeBytes);
    // From here `control` owns the child's stdin, so closing it is what ends the child's input.
    pipe_io::OwnedFd control(child.release_stdin());
    if (!control.valid()) return abandon(child, std::string(kProxyNoControlChannel));
    {
        protocol::PipeWriter writer(control.get());
        // Generation 0, written before the relay thread starts, so the frame reaches the child
        // ahead of any byte of the client's input.
        if (auto written = protocol::write_runtime_control_frame(writer, *projection, 0); !written) {
            return abandon(child, written.error());
        }
    }

    try {
        // Not joined: it may sit in a read of the client's input after the child ended.
        std::thread([control = std::move(control)]() mutable {
            pipe_io::relay(kStdinFd, control.get());
            control.reset();  // the child sees the end of its input
        }).detach();
    } catch (const std::exception& e) {
        return abandon(child, fmt::format(fmt::runtime(kProxyThreadFailed), e.what()));
    }

    pipe_io::OwnedFd child_stdout(child.release_stdout());
    if (!child_stdout.valid()) return abandon(child, std::string(kProxyNoStdout));
    // Joined after the child ends; on an early return its destructor joins it.
    std::jthread output_pump;
    try {
        output_pump = std::jthread([out = std::move(child_stdout)] { pipe_io::relay(out.get(), kStdoutFd); });
    } catch (const std::exception& e) {
        return abandon(child, fmt::format(fmt::runtime(kProxyThreadFailed), e.what()));
    }

    pipe_io::OwnedFd child_stderr(child.release_stderr());
    if (!child_stderr.valid()) return abandon(child, std::string(kProxyNoStderr));
    std::jthread stderr_reader;
    try {
        stderr_reader = std::jthread(protocol::run_proxy_stderr_reader,
                                     protocol::ProxyStderrReader{std::move(child_stderr), std::move(*database),
                                                                 *log_folder, kStderrFd});
    } catch (const std::exception& e) {
        // `output_pump` is already running here, so returning joins it once the killed child's
        // stdout closes.
        return abandon(child, fmt::format(fmt::runtime(kProxyThreadFailed), e.what()));
    }

    // Only the child's end is awaited; the detached input relay may still be blocked on the
    // client.
    auto waited = child.wait();
    if (!waited) {
        child.kill();  // the relays end once its pipes close
        return std::unexpected(fmt::format(fmt::runtime(kProxyWaitFailed), waited.error()));
    }
    // The stderr reader is joined first, so the child's last stderr lines are handled before the
    // exit line is logged.
    stderr_reader.join();
    output_pump.join();

    // A signal counts as 1, otherwise the child's own status: exit code 3 gives 3, a SIGKILL gives
    // 1.
    const std::int32_t code = child.ended_by_signal() ? 1 : *waited;
    logging::append_stdio_line(*log_folder, fmt::format("[INFO] Desktop v2 MCP proxy exited code={}", code));
    return code;
}

}  // namespace halvix::application::desktop_runtime
