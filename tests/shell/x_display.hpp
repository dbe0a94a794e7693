#pragma once
// A private X server (Xvfb) for one test, and what the tests look at on it:
// windows and their properties, a screenshot, key presses and a window of the
// test's own that takes the focus away.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

using Display = struct _XDisplay;

namespace halvix::test_shell {

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class PrivateDisplay {
public:
    // Starts Xvfb on a display number of its own (one screen, 24 bits).
    static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start(int width = 1440, int height = 900);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }

    // The top-level window of the process with that title (WM_NAME); none when there is none.
    [[nodiscard]] std::optional<unsigned long> find_window(pid_t pid, std::string_view title) const;
    // The top-level windows with that title whose process (_NET_WM_PID) the caller owns;
    // icons waiting for a tray to embed them are left out.
    [[nodiscard]] std::vector<unsigned long> find_windows(const std::function<bool(pid_t)>& owned,
                                                          std::string_view title) const;
    [[nodiscard]] bool is_mapped(unsigned long window) const;
    [[nodiscard]] WindowGeometry geometry(unsigned long window) const;
    // The atom names of a property holding atoms (_NET_WM_STATE).
    [[nodiscard]] std::vector<std::string> atoms(unsigned long window, const char* property) const;
    // A property of 32-bit items (_MOTIF_WM_HINTS, WM_NORMAL_HINTS); empty when absent.
    [[nodiscard]] std::vector<long> longs(unsigned long window, const char* property, const char* type) const;
    [[nodiscard]] unsigned long focused() const;

    // Writes the screen, or the part given, as a PNG file; the error says why not.
    std::expected<void, std::string> screenshot(const std::filesystem::path& file,
                                                std::optional<WindowGeometry> part = std::nullopt) const;
    // How many distinct colours the part shows (a drawn page shows many).
    [[nodiscard]] std::size_t colours(WindowGeometry part) const;

    // Gives the window the focus, as a window manager does when it maps one.
    void focus(unsigned long window);
    // Maps a window of the test's own and gives it the focus.
    void take_focus();
    // Moves the pointer to the point and presses and releases the button there.
    void click(int x, int y, unsigned int button = 1);
    // Presses and releases a key (an X keysym name: "Return", "Escape").
    void press_key(const char* keysym);
    // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void ask_to_close(unsigned long window);

private:
    PrivateDisplay() = default;
    platform::process::Child server_;
    std::string name_;
    Display* display_ = nullptr;
    unsigned long own_window_ = 0;
};

}  // namespace halvix::test_shell
