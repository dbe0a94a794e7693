#pragma once
// How the desktop application was started: the normal menu-bar application, or
// the reduced mode for a stored personal profile, whose page only tells the
// user where to download the edition for individuals. Chosen once at start-up.
#include <string>

#include "common/json.hpp"

namespace halvix::application::handle {

struct LaunchMode {
    enum class Kind { Tray, PersonalUnsupported };
    Kind kind = Kind::Tray;
    std::string download_url;  // PersonalUnsupported only

    bool operator==(const LaunchMode&) const = default;

    static LaunchMode tray() { return LaunchMode{}; }
    static LaunchMode personal_unsupported(std::string download_url) {
        return LaunchMode{Kind::PersonalUnsupported, std::move(download_url)};
    }

    // {"mode":"tray"} or {"mode":"personalUnsupported","downloadUrl":<text>}.
    [[nodiscard]] common::json::OrderedJson to_json() const {
        common::json::OrderedJson json = common::json::OrderedJson::object();
        if (kind == Kind::Tray) {
            json["mode"] = "tray";
        } else {
            json["mode"] = "personalUnsupported";
            json["downloadUrl"] = download_url;
        }
        return json;
    }
};

}  // namespace halvix::application::handle
