#pragma once
// The shell services the panel page calls by name ("service.operation"), spelt
// once for the window process, the application and the window's permission set.
// The window process answers its own two; the application's updater the rest.
// The permission set must grant each (checked where the set is built), and the
// page's scripts must call only these (a test reads them).
#include <array>
#include <string_view>

namespace halvix::application::handle::page_service {

inline constexpr std::string_view kAppVersion = "app.version";
inline constexpr std::string_view kProcessRestart = "process.restart";
inline constexpr std::string_view kUpdaterCheck = "updater.check";
inline constexpr std::string_view kUpdaterDownload = "updater.download";
inline constexpr std::string_view kUpdaterInstall = "updater.install";
inline constexpr std::string_view kUpdaterDownloadAndInstall = "updater.download_and_install";

// Answered by the window process itself.
inline constexpr std::array kWindowServices{kAppVersion, kProcessRestart};
// Handed to the application (the updater's).
inline constexpr std::array kApplicationServices{kUpdaterCheck, kUpdaterDownload, kUpdaterInstall,
                                                 kUpdaterDownloadAndInstall};

}  // namespace halvix::application::handle::page_service
