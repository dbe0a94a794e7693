#pragma once
// A session bus of the test's own and, on it, the Secret Service that answers
// the availability probe but never a read (harness/silent_secret_service.cpp):
// a keyring whose unlock prompt nobody sees.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/desktop_application.hpp"

namespace halvix::test_shell {

struct SilentKeyring {
    // The bus's socket goes in `folder`; `args` go to the service
    // ("--answer-after", "N": it comes back after N calls).
    std::expected<void, std::string> start(const fs::path& folder, const std::vector<std::string>& args = {}) {
        const fs::path socket = folder / "bus";
        bus_address = "unix:path=" + socket.string();
        auto started_bus = AppProcess::start("/usr/bin/dbus-daemon",
                                             {"--session", "--nofork", "--nopidfile", "--address=" + bus_address}, {});
        HALVIX_TRY(started_bus);
        bus = std::move(*started_bus);
        if (!eventually([&] { return fs::exists(socket); }, 30s)) {
            return std::unexpected("the session bus did not start: " + bus->output());
        }
        auto started_service = AppProcess::start(HALVIX_SILENT_SECRET_SERVICE, args, {{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
        HALVIX_TRY(started_service);
        service = std::move(*started_service);
        if (!eventually([&] { return service->output().find("ready\n") != std::string::npos; }, 30s)) {
            return std::unexpected("the Secret Service did not start: " + service->output());
        }
        return {};
    }

    // What the service printed: "ready", then one "held ..." per call it keeps.
    [[nodiscard]] std::string output() const { return service ? service->output() : std::string(); }

    std::string bus_address;
    std::unique_ptr<AppProcess> bus;
    std::unique_ptr<AppProcess> service;
};

}  // namespace halvix::test_shell
