#pragma once
// The panel's window settings as the X server has them: no frame, a fixed
// size, above others, out of the taskbar and the pager.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/x_display.hpp"

namespace halvix::test_shell {

inline void expect_panel_settings(const PrivateDisplay& display, unsigned long window) {
    const auto motif = display.longs(window, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0) << "decorations";
    const auto hints = display.longs(window, "WM_NORMAL_HINTS", "WM_SIZE_HINTS");
    ASSERT_GE(hints.size(), 9u);
    EXPECT_EQ(hints[5], hints[7]) << "minimum and maximum width";
    EXPECT_EQ(hints[6], hints[8]) << "minimum and maximum height";
    const auto state = display.atoms(window, "_NET_WM_STATE");
    for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), wanted), state.end()) << wanted;
    }
}

}  // namespace halvix::test_shell
