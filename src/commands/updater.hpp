#pragma once
// The page's calls of the shell's updater service, served by the application's
// updater (the window shell checks the window's permissions before they arrive):
//
//   "updater.check"    {headers: {name: value}} -> null, or an update handle
//                      {rid, version, currentVersion, date, body}
//   "updater.download" {rid} -> the handle of the downloaded bytes (a number);
//                      progress goes to the page as "updater-download-progress"
//                      {rid, event: "Started" | "Progress" | "Finished", data}
//   "updater.install"  {rid, bytes} -> null
//   "updater.download_and_install" {rid} -> null (with the same progress)
//
// Each runs as a background task. A build without a signing key has no updater:
// every call fails with kNoUpdater. Each failure is logged once as a warning
// with its reason (the page drops it silently).
#include <string_view>

#include "application/handle/app_handle.hpp"
#include "application/handle/window_shell.hpp"

namespace halvix::commands::updater {

inline constexpr std::string_view kNoUpdater = "the updater is not available: this build has no signing key";
inline constexpr std::string_view kUnknownUpdate = "the update handle is unknown";
inline constexpr std::string_view kNotDownloaded = "the update has not been downloaded";
inline constexpr std::string_view kProgressEvent = "updater-download-progress";

inline constexpr std::string_view kCheckFailed = "Update check failed";
inline constexpr std::string_view kDownloadFailed = "Update download failed";
inline constexpr std::string_view kInstallFailed = "Update install failed";
inline constexpr std::string_view kInstalled = "Update installed";

// The handler of the page's service calls: answers the updater's, and false for
// any other name (the shell then rejects it as not found).
application::handle::PageInvokeHandler service_handler(const application::handle::AppHandle& app);

}  // namespace halvix::commands::updater
