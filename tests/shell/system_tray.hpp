#pragma once
// A small X11 system tray for tests: it owns the tray selection of screen 0,
// docks the icons that ask for it (the XEmbed tray protocol) into a strip of
// its own at the top right of the screen, and tells where each docked icon is.
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/x_display.hpp"

namespace halvix::test_shell {

class SystemTray {
public:
    static constexpr int kIconSize = 24;

    // Takes the tray selection on the display and announces it; fails when
    // another program already holds it.
    static std::expected<std::unique_ptr<SystemTray>, std::string> start(const std::string& display_name,
                                                                         int screen_width);
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    // The windows docked so far, in the order they asked (gone ones left out);
    // where they are is for the test's own connection to ask (PrivateDisplay::geometry).
    [[nodiscard]] std::vector<unsigned long> icons() const;

private:
    SystemTray() = default;
    void serve(const std::stop_token& stop);
    void dock(unsigned long icon);

    Display* display_ = nullptr;
    unsigned long strip_ = 0;
    int x_ = 0;
    mutable std::mutex mutex_;
    std::vector<unsigned long> icons_;
    std::jthread loop_;
};

}  // namespace halvix::test_shell
