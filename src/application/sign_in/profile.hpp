#pragma once
// Which organisation this machine is signed in to and which manager serves it,
// kept in the settings table; and the manager they name, as a target.
//
// Settings owned here: "activeProfile", "organizationProfile",
// "hasCompletedInitialProfileSetup", "managerUrl", "lastManagerUrl" (shared with
// the connect flows), "lastOrganizationCode" (written at activation when a
// tenant slug is known); removed here: "pendingManagerUrl", "pendingProfile",
// "oidcIdpHint", "oidcIssuer", "oidcClientId".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "application/sign_in/manager_config.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::sign_in::profile {

inline constexpr std::string_view kOrganization = "organization";

// The value of "organizationProfile".
struct OrganizationProfile {
    std::string manager_url;                       // "managerUrl"
    std::optional<std::string> organization_slug;  // "organizationSlug", left out when absent
    std::string connected_at;                      // "connectedAt", RFC 3339 UTC
    friend bool operator==(const OrganizationProfile&, const OrganizationProfile&) = default;
};

// What the page gets from `get_profile_state`.
struct ProfileState {
    std::optional<std::string> active_profile;                // "organization" or none
    std::optional<OrganizationProfile> organization_profile;  // only while active
    bool has_completed_initial_profile_setup = false;
    friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

common::json::OrderedJson to_json(const OrganizationProfile& profile);
// {"activeProfile":…,"organizationProfile":…,"hasCompletedInitialProfileSetup":…}
common::json::OrderedJson to_json(const ProfileState& state);
// Unknown keys ignored; the error is the JSON reader's description.
std::expected<OrganizationProfile, std::string> parse_organization_profile(std::string_view text);

// "organization" with its stored profile (or none when the setting is absent)
// while "activeProfile" is exactly "organization"; else none, none, false.
std::expected<ProfileState, std::string> get_profile_state(infrastructure::sqlite::DesktopDatabase& db);

// Records the organisation of a completed sign-in. Stops at the first failing
// write and leaves the earlier ones in place.
std::expected<ProfileState, std::string> activate_organization(
    infrastructure::sqlite::DesktopDatabase& db, std::string_view manager_url,
    const std::optional<std::string>& tenant_slug,
    const common::time::Clock& clock = common::time::system_clock());

// Forgets the active organisation, keeping the remembered target
// ("lastManagerUrl", "lastOrganizationCode") for the next sign-in.
std::expected<ProfileState, std::string> reset_profile(infrastructure::sqlite::DesktopDatabase& db);

// The manager of the setting "managerUrl", taken apart once; none when the
// setting is absent. Fails with the store's text, or with the text of
// `manager_config::parse_manager_target` when the stored URL is not a manager URL.
std::expected<std::optional<sign_in::manager_config::ManagerTarget>, std::string> read_manager_target(
    infrastructure::sqlite::DesktopDatabase& db);

// The manager of the active organisation profile (`get_profile_state`), taken
// apart once; none without an organisation profile. Fails like `read_manager_target`.
std::expected<std::optional<sign_in::manager_config::ManagerTarget>, std::string> read_organization_manager_target(
    infrastructure::sqlite::DesktopDatabase& db);

}  // namespace halvix::application::sign_in::profile
