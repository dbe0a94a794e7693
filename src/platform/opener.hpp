#pragma once
// Handing a file or a URL to the desktop's default application.
//
// Linux: /usr/bin/xdg-open, started with the file or URL as its one argument
// (never through a shell). macOS: /usr/bin/open.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvix::platform::opener {

namespace fs = std::filesystem;

class Opener {
public:
    Opener() = default;
    Opener(const Opener&) = default;
    Opener& operator=(const Opener&) = default;
    Opener(Opener&&) = default;
    Opener& operator=(Opener&&) = default;
    virtual ~Opener() = default;

    // Opens the file with its default handler; an error text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> open_file(const fs::path& file) const = 0;
    // Opens the URL with its default handler; an error text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) const = 0;
};

// Runs a launcher program with the file or URL as its only argument and waits for
// it. Exit status 0 is success; another status, a signal or a launcher that cannot
// be started is an error. A launcher still running after `wait_limit` is left
// running and counts as success (some launchers stay until the handler ends).
class LauncherOpener final : public Opener {
public:
    explicit LauncherOpener(fs::path launcher,
                            std::chrono::milliseconds wait_limit = std::chrono::seconds(30));

    [[nodiscard]] std::expected<void, std::string> open_file(const fs::path& file) const override;
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) const override;

    [[nodiscard]] const fs::path& launcher() const { return launcher_; }

private:
    [[nodiscard]] std::expected<void, std::string> launch(const std::string& argument) const;

    fs::path launcher_;
    std::chrono::milliseconds wait_limit_;
};

// The application is ending: a launcher being waited for is left running at
// once (a success, as when it outlasts its wait limit), and later ones are not
// waited for. Process-wide and for good.
void end_waits();

// The launcher of this system ("/usr/bin/xdg-open" on Linux, "/usr/bin/open" on macOS).
fs::path default_launcher();

// The opener used by the application.
const Opener& system_opener();

}  // namespace halvix::platform::opener
