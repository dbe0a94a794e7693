/*
 * Keeps the sign-in profile in the desktop database's settings, one key per value, and rebuilds a
 * ProfileState from them. get_profile_state is the only reader of the profile:
 * activate_organization and reset_profile each end by calling it, so what they return is what the
 * store now holds rather than what was passed in. The two target readers parse a stored manager
 * URL with manager_config::parse_manager_target and pass that function's error text through
 * unchanged.
 */
#include "application/sign_in/profile.hpp"

#include <utility>
#include <vector>

#include "common/try.hpp"

namespace halvix::application::sign_in::profile {

namespace json = common::json;
using infrastructure::sqlite::DesktopDatabase;

namespace {

constexpr std::string_view kActiveProfile = "activeProfile";
constexpr std::string_view kOrganizationProfile = "organizationProfile";
constexpr std::string_view kInitialSetup = "hasCompletedInitialProfileSetup";
constexpr std::string_view kManagerUrl = "managerUrl";
constexpr std::string_view kLastManagerUrl = "lastManagerUrl";
constexpr std::string_view kLastOrganizationCode = "lastOrganizationCode";
constexpr std::string_view kPendingManagerUrl = "pendingManagerUrl";
constexpr std::string_view kPendingProfile = "pendingProfile";
constexpr std::string_view kOidcIdpHint = "oidcIdpHint";
constexpr std::string_view kOidcIssuer = "oidcIssuer";
constexpr std::string_view kOidcClientId = "oidcClientId";

}  // namespace

// OrderedJson keeps insertion order, so the text is always managerUrl, organizationSlug,
// connectedAt; a missing slug leaves the key out instead of writing null.
json::OrderedJson to_json(const OrganizationProfile& profile) {
    json::OrderedJson out = json::OrderedJson::object();
    out["managerUrl"] = profile.manager_url;
    if (profile.organization_slug) out["organizationSlug"] = *profile.organization_slug;
    out["connectedAt"] = profile.connected_at;
    return out;
}

// A missing value is written as null rather than left out, so all three keys are always present
// for the page.
json::OrderedJson to_json(const ProfileState& state) {
    json::OrderedJson out = json::OrderedJson::object();
    out["activeProfile"] = state.active_profile ? json::OrderedJson(*state.active_profile) : json::OrderedJson(nullptr);
    out["organizationProfile"] =
        state.organization_profile ? to_json(*state.organization_profile) : json::OrderedJson(nullptr);
    out["hasCompletedInitialProfileSetup"] = state.has_completed_initial_profile_setup;
    return out;
}

std::expected<OrganizationProfile, std::string> parse_organization_profile(std::string_view text) {
    // A key given twice makes the parse fail before any field is read.
    auto value = json::parse(text, {.reject_duplicate_keys = true});
    HALVIX_TRY(value);
    json::RecordReader r(*value);
    auto manager_url = r.required<std::string>("managerUrl");
    auto slug = r.optional<std::string>("organizationSlug");
    auto connected_at = r.required<std::string>("connectedAt");
    // All three reads run before this check, so manager_url and connected_at are dereferenced only
    // after the reader reports success.
    if (!r.ok()) return std::unexpected(r.error());
    return OrganizationProfile{std::move(*manager_url), std::move(slug), std::move(*connected_at)};
}

std::expected<ProfileState, std::string> get_profile_state(DesktopDatabase& db) {
    auto active = db.get_setting(kActiveProfile);
    HALVIX_TRY(active);
    // An absent setting or any other value gives the default state of none, none and false. The
    // stored "hasCompletedInitialProfileSetup" is not read at all.
    if (*active != kOrganization) return ProfileState{};

    auto stored = db.get_setting(kOrganizationProfile);
    HALVIX_TRY(stored);
    // While the organisation profile is active, the setup flag is always reported as true. A
    // stored profile that fails to parse fails the whole call instead of being reported as none.
    ProfileState state{std::string(kOrganization), std::nullopt, true};
    if (*stored) {
        auto profile = parse_organization_profile(**stored);
        HALVIX_TRY(profile);
        state.organization_profile = std::move(*profile);
    }
    return state;
}

std::expected<ProfileState, std::string> activate_organization(DesktopDatabase& db, std::string_view manager_url,
                                                               const std::optional<std::string>& tenant_slug,
                                                               const common::time::Clock& clock) {
    // connectedAt comes from the injected clock, so a fixed clock gives repeatable text.
    const OrganizationProfile profile{std::string(manager_url), tenant_slug,
                                      common::time::format_rfc3339(clock.now())};
    const std::string profile_json = json::dump_compact(to_json(profile));

    // "activeProfile" is written only after "organizationProfile" is stored. If an earlier write
    // fails, the loop stops and "activeProfile" keeps its previous value.
    const std::pair<std::string_view, std::string_view> writes[] = {
        {kManagerUrl, manager_url},
        {kLastManagerUrl, manager_url},
        {kOrganizationProfile, profile_json},
        {kActiveProfile, kOrganization},
        {kInitialSetup, "true"},
    };
    for (const auto& [key, value] : writes) {
        HALVIX_TRY(db.set_setting(key, value));
    }
    // "oidcIssuer" and "oidcClientId" are left in place here; only reset_profile removes them.
    for (const auto key : {kPendingManagerUrl, kPendingProfile, kOidcIdpHint}) {
        HALVIX_TRY(db.delete_setting(key));
    }
    // Without a slug, the previously remembered organisation code stays as it was.
    if (tenant_slug) {
        HALVIX_TRY(db.set_setting(kLastOrganizationCode, *tenant_slug));
    }
    return get_profile_state(db);
}

std::expected<ProfileState, std::string> reset_profile(DesktopDatabase& db) {
    // The current URL is copied to "lastManagerUrl" before it is deleted. When no URL is set, the
    // old "lastManagerUrl" is kept.
    auto manager_url = db.get_setting(kManagerUrl);
    HALVIX_TRY(manager_url);
    if (*manager_url) {
        HALVIX_TRY(db.set_setting(kLastManagerUrl, **manager_url));
    }
    for (const auto key : {kManagerUrl, kPendingManagerUrl, kPendingProfile, kOrganizationProfile, kActiveProfile,
                           kOidcIssuer, kOidcClientId, kOidcIdpHint}) {
        HALVIX_TRY(db.delete_setting(key));
    }
    // The setup flag is stored as the text "false" rather than deleted. The state returned after
    // this is none, none, false, because "activeProfile" is now gone.
    HALVIX_TRY(db.set_setting(kInitialSetup, "false"));
    return get_profile_state(db);
}

namespace {

// Wraps a successful parse in an engaged optional so both readers share one return type.
std::expected<std::optional<manager_config::ManagerTarget>, std::string> target_of(const std::string& stored) {
    auto target = manager_config::parse_manager_target(stored);
    HALVIX_TRY(target);
    return std::optional(std::move(*target));
}

}  // namespace

std::expected<std::optional<manager_config::ManagerTarget>, std::string> read_manager_target(DesktopDatabase& db) {
    auto manager_url = db.get_setting(kManagerUrl);
    HALVIX_TRY(manager_url);
    if (!*manager_url) return std::optional<manager_config::ManagerTarget>();
    return target_of(**manager_url);
}

std::expected<std::optional<manager_config::ManagerTarget>, std::string> read_organization_manager_target(
    DesktopDatabase& db) {
    // Going through get_profile_state means a target exists only while "activeProfile" is
    // "organization" and a profile is stored. A corrupt stored profile fails the call.
    auto state = get_profile_state(db);
    HALVIX_TRY(state);
    if (!state->organization_profile) return std::optional<manager_config::ManagerTarget>();
    return target_of(state->organization_profile->manager_url);
}

}  // namespace halvix::application::sign_in::profile
