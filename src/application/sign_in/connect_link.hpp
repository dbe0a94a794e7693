#pragma once
// Choosing the manager (and organisation) of the next sign-in: connect links of
// the application's URL scheme, the organisation code typed in the panel, the
// user's confirmation in a native dialog, the remembered target (settings
// "lastManagerUrl" and "lastOrganizationCode") and the page's view of it.
//
//   halvix-v2://connect?manager=https%3A%2F%2Facme.<cloud domain>%2Ft%2Facme&organization=acme
//
// A target may change only while the managed settings name neither a manager
// nor an organisation code and no organisation is active. One connect flow (a
// link or a typed code) runs at a time in the whole process. A link never
// starts a sign-in; the user signs in from the panel.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/manager_config.hpp"
#include "common/json.hpp"
#include "infrastructure/tenant_lookup.hpp"
#include "platform/url.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::application::sign_in::connect_link {

inline constexpr std::string_view kLinkHost = "connect";

inline constexpr std::string_view kLastManagerUrlKey = "lastManagerUrl";
inline constexpr std::string_view kLastOrganizationCodeKey = "lastOrganizationCode";

// The confirmation dialog.
inline constexpr std::string_view kDialogTitle = "接続先の確認";
inline constexpr std::string_view kConfirmLabel = "つなぐ";
inline constexpr std::string_view kCancelLabel = "取り消す";
// When the dialog's job itself fails (not when the user cancels).
inline constexpr std::string_view kDialogFailed = "確認ダイアログを表示できませんでした";

// Reasons a link is refused (written to the log only).
inline constexpr std::string_view kInvalidUrl = "invalid url";
inline constexpr std::string_view kManagerMissing = "manager is missing";
inline constexpr std::string_view kManagerNotHttps = "manager is not https";
inline constexpr std::string_view kManagerNotAllowed = "manager is not allowed";
inline constexpr std::string_view kOrganizationInvalid = "organization is invalid";
inline constexpr std::string_view kOrganizationMismatch = "organization does not match the manager path";
inline constexpr std::string_view kCouldNotSave = "could not save";

// Log lines.
inline constexpr std::string_view kLinkReceived = "Connect link received";
inline constexpr std::string_view kLinkIgnored = "Connect link ignored: another connection is in progress";

// A manager (normalised https URL) and optional organisation code.
struct ConnectTarget {
    std::string manager_url;
    std::optional<std::string> organization_code;
    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

enum class ApplyOutcome { Applied, Cancelled, NotChangeable };

// {"managerUrl": text, "organizationCode": text or null}
struct RememberedTarget {
    std::string manager_url;
    std::optional<std::string> organization_code;
    friend bool operator==(const RememberedTarget&, const RememberedTarget&) = default;
};

// {"canChangeTarget": boolean, "rememberedTarget": RememberedTarget or null}
struct ConnectionTargetStatus {
    bool can_change_target = false;
    std::optional<RememberedTarget> remembered_target;
    friend bool operator==(const ConnectionTargetStatus&, const ConnectionTargetStatus&) = default;
};

common::json::OrderedJson to_json(const RememberedTarget& target);
common::json::OrderedJson to_json(const ConnectionTargetStatus& status);

// The answer of the organisation-code connect, sent as {"result": value}.
enum class ConnectOutcome { Connected, Cancelled, NotFound, RateLimited, Unreachable, Unavailable, Busy };

// "connected", "cancelled", "notFound", "rateLimited", "unreachable", "unavailable", "busy".
std::string_view to_text(ConnectOutcome outcome);
common::json::OrderedJson to_json(ConnectOutcome outcome);

// ---------------------------------------------------------------------------
// The one-flow-at-a-time flag, shared by connect links and the typed code.

// Holds the process-wide connect flag while it lives.
class ConnectFlowGuard {
public:
    // Takes the flag when it is free (compare-and-swap); none when a flow runs.
    static std::optional<ConnectFlowGuard> try_take();

    ConnectFlowGuard(ConnectFlowGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ConnectFlowGuard& operator=(ConnectFlowGuard&&) = delete;
    ConnectFlowGuard(const ConnectFlowGuard&) = delete;
    ConnectFlowGuard& operator=(const ConnectFlowGuard&) = delete;
    ~ConnectFlowGuard();

private:
    ConnectFlowGuard() = default;
    bool held_ = true;
};

// Whether a connect flow holds the flag.
bool connect_flow_active();

// ---------------------------------------------------------------------------
// Links and targets.

// Trimmed of white space and lower-cased, the way a typed or linked
// organisation code is read before its grammar is checked.
std::string fold_organization_code(std::string_view text);

// A connect target, none when the text is not a link of this flow (another
// scheme, or a host other than "connect"), or the reason it is refused. The
// manager must be allowed under `cloud_domain`.
std::expected<std::optional<ConnectTarget>, std::string> parse_link(std::string_view text,
                                                                    std::string_view cloud_domain);

// https, no user name or password, no explicit port, a path that is "/" or "/t/"
// and an organisation code, and a host that is a proper subdomain of the
// product's cloud domain `cloud_domain`.
bool is_allowed_manager(const platform::url::Url& url, std::string_view cloud_domain);

// True only when the managed manager URL and organisation code are absent or
// blank and no organisation is active; or the profile state's error.
std::expected<bool, std::string> can_change_target(infrastructure::sqlite::DesktopDatabase& db,
                                                   const sign_in::manager_config::ManagedSettings& managed);

// The confirmation dialog's text for the target.
std::string confirm_message(const ConnectTarget& target);

// The confirmation dialog for the target ("接続先の確認", warning, "つなぐ"/"取り消す").
handle::MessageDialog confirm_dialog(const ConnectTarget& target);

// Shows the dialog on a thread of its own and waits for the answer: true only
// when the user chose to connect. A missing dialog service answers false; a
// dialog job that fails gives kDialogFailed.
std::expected<bool, std::string> confirm_target(const handle::DesktopServices& desktop, const handle::MessageDialog& dialog);

// Writes the target when it may change (true), or nothing (false). A settings
// failure is returned; an earlier write may then have happened.
std::expected<bool, std::string> remember_target(infrastructure::sqlite::DesktopDatabase& db,
                                                 const sign_in::manager_config::ManagedSettings& managed,
                                                 const ConnectTarget& target);

// Checks that the target may change, asks the user, and remembers it.
std::expected<ApplyOutcome, std::string> apply_target(const handle::AppHandle& app, const ConnectTarget& target);

// The remembered target and whether it may change, for the page.
std::expected<ConnectionTargetStatus, std::string> connection_target_status(const handle::AppHandle& app);

// Handles one link: checks it, takes the connect flag, asks, remembers, logs
// ("Connect link received" / "Connect link ignored: ...") and shows the panel.
// A text that is not a connect link is ignored without a trace.
void handle_link(const handle::AppHandle& app, std::string_view text);

// Subscribes to the deep-link service's open-URL events and handles the links
// the application was started with; each link is handled as a detached task of
// `app.tasks` (inline when there is none). The error of asking for the start
// links (or a missing deep-link service) is returned.
std::expected<void, std::string> listen(const handle::AppHandle& app);

// ---------------------------------------------------------------------------
// The organisation code typed in the panel.

// The target a look-up of `code` gave, or the outcome to answer: the manager URL
// must normalise, be allowed under `cloud_domain`, and have the path "/t/" and
// exactly this code.
std::expected<ConnectTarget, ConnectOutcome> target_from_lookup(std::string_view code,
                                                                const infrastructure::tenant_lookup::TenantLookup& lookup,
                                                                std::string_view cloud_domain);

// The command `connect_with_organization_code`: looks the code up in the public
// API and connects to its manager after the user confirms. An error text comes
// only from the settings reads and from `apply_target`.
std::expected<ConnectOutcome, std::string> connect_by_organization_code(const handle::AppHandle& app, std::string_view code);

}  // namespace halvix::application::sign_in::connect_link
