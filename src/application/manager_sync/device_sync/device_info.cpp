/*
 * Fills a `DeviceInfo` for this machine, and derives the OS version from an os-release text with a
 * fallback to "unknown".
 */
#include "application/manager_sync/device_sync/bodies.hpp"
#include "application/manager_sync/machine_id.hpp"
#include "application/sign_in/manager_config.hpp"
#include "common/utf8.hpp"
#include "platform/os_release.hpp"

namespace halvix::application::manager_sync::device_sync {

std::string os_version_from_os_release(const std::optional<std::string>& file_text) {
    if (!file_text) return std::string(kUnknownOsVersion);
    const auto value = sign_in::manager_config::env_file_value(*file_text, "VERSION_ID");
    if (!value) return std::string(kUnknownOsVersion);
    // Invalid UTF-8 is replaced first, so the trim and the scalar-count cut below work on valid
    // text.
    const std::string valid = common::utf8::to_valid(*value);
    const std::string_view trimmed = common::utf8::trim(valid);
    // A VERSION_ID that is present but holds only white space falls back to "unknown", like a
    // missing one.
    if (trimmed.empty()) return std::string(kUnknownOsVersion);
    return std::string(common::utf8::truncate_scalars(trimmed, kOsVersionLimit));
}

DeviceInfo DeviceInfo::detect(std::string_view app_version) {
    DeviceInfo device;
    device.name = sign_in::manager_config::device_name();
    device.os_version = os_version_from_os_release(platform::os_release::read());
    device.app_version = std::string(app_version);
    device.machine_id = manager_sync::machine_id::detect();
    return device;
}

}  // namespace halvix::application::manager_sync::device_sync
