/*
 * Lets a connect link or an organisation code choose which manager the next sign-in uses. Links
 * reach listen from the deep-link service; parse_link checks them against the configured cloud
 * domain. apply_target then checks that the target may change, asks the user and checks again
 * before storing the manager URL and code as settings. connect_by_organization_code resolves a
 * code through the tenant lookup and then takes the same apply path. A process-wide flag held
 * through ConnectFlowGuard lets only one such flow run at a time.
 */
#include "application/sign_in/connect_link.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "application/handle/background_tasks.hpp"
#include "application/sign_in/oidc_validation.hpp"
#include "application/sign_in/profile.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::sign_in::connect_link {

namespace {

namespace json = common::json;
namespace utf8 = common::utf8;
namespace url = platform::url;
using infrastructure::logging::Level;
using infrastructure::sqlite::DesktopDatabase;
using infrastructure::tenant_lookup::TenantLookup;

// Set by ConnectFlowGuard::try_take and cleared by the holding guard's destructor.
std::atomic<bool> g_connect_flow_active{false};

bool is_blank(const std::optional<std::string>& text) { return !text || utf8::trim(*text).empty(); }

// Any managed manager URL or organisation code, or an active profile, pins the target.
bool may_change(const sign_in::manager_config::ManagedSettings& managed, const sign_in::profile::ProfileState& state) {
    return is_blank(managed.manager_url) && is_blank(managed.organization_code) && !state.active_profile.has_value();
}

// Only ASCII letters are folded; other bytes must match exactly. Example: "A.Example.COM" ends
// with ".example.com".
bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    // Compare only the tail of text that is as long as the suffix.
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(suffix[i])) return false;
    }
    return true;
}

// The code of a manager path "/t/<code>", when the path has that form.
std::optional<std::string> path_code(const url::Url& manager) {
    const auto& segments = manager.path_segments();
    // Example: path "/t/abc" gives "abc"; "/t" and "/x/abc" give none.
    if (manager.has_opaque_path() || segments.size() != 2 || segments[0] != "t") return std::nullopt;
    return segments[1];
}

std::expected<DesktopDatabase*, std::string> database_of(const handle::AppHandle& app) {
    if (!app.database) return std::unexpected(std::string("the database is not open"));
    return app.database.get();
}

// The URLs of an open-URL event's payload, or none when it is not a list of URLs.
std::optional<std::vector<std::string>> urls_of_payload(std::string_view payload) {
    // One non-string item or unparsable URL rejects the whole payload rather than being skipped.
    const auto value = json::parse(payload);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        auto parsed = url::parse(item.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        // The parser's normalised href is kept, not the raw text.
        urls.push_back(parsed->href());
    }
    return urls;
}

// With a task runner the link is handled in the background; without one it is handled on the
// calling thread.
void start_handling(const handle::AppHandle& app, std::string link) {
    if (app.tasks) {
        const bool started = app.tasks->spawn(
            [app, link = std::move(link)](const std::stop_token&) { handle_link(app, link); });
        (void)started;  // refused only while the application shuts down
        return;
    }
    handle_link(app, link);
}

}  // namespace

json::OrderedJson to_json(const RememberedTarget& target) {
    json::OrderedJson out = json::OrderedJson::object();
    out["managerUrl"] = target.manager_url;
    out["organizationCode"] = target.organization_code ? json::OrderedJson(*target.organization_code) : nullptr;
    return out;
}

json::OrderedJson to_json(const ConnectionTargetStatus& status) {
    json::OrderedJson out = json::OrderedJson::object();
    out["canChangeTarget"] = status.can_change_target;
    out["rememberedTarget"] = status.remembered_target ? to_json(*status.remembered_target) : nullptr;
    return out;
}

std::string_view to_text(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::Connected: return "connected";
        case ConnectOutcome::Cancelled: return "cancelled";
        case ConnectOutcome::NotFound: return "notFound";
        case ConnectOutcome::RateLimited: return "rateLimited";
        case ConnectOutcome::Unreachable: return "unreachable";
        case ConnectOutcome::Unavailable: return "unavailable";
        case ConnectOutcome::Busy: return "busy";
    }
    // Reached only for values outside the enumerators.
    return "unreachable";
}

json::OrderedJson to_json(ConnectOutcome outcome) {
    json::OrderedJson out = json::OrderedJson::object();
    out["result"] = std::string(to_text(outcome));
    return out;
}

std::optional<ConnectFlowGuard> ConnectFlowGuard::try_take() {
    bool expected = false;
    // compare_exchange lets exactly one caller flip false to true; every concurrent caller gets
    // none until that guard is destroyed.
    if (!g_connect_flow_active.compare_exchange_strong(expected, true)) return std::nullopt;
    return ConnectFlowGuard();
}

ConnectFlowGuard::~ConnectFlowGuard() {
    // Only a guard that holds the flag clears it.
    if (held_) g_connect_flow_active.store(false);
}

// A momentary reading; another flow may start or end right after it.
bool connect_flow_active() { return g_connect_flow_active.load(); }

std::string fold_organization_code(std::string_view text) {
    // Only ASCII letters and the Kelvin sign (U+212A) have lower-case forms in
    // the code alphabet; every other character fails the code grammar whether
    // lower-cased or not, so it is kept as it is.
    const std::string_view trimmed = utf8::trim(text);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const std::size_t start = pos;
        // next_scalar advances pos past one scalar, so start..pos are that scalar's bytes, copied
        // unchanged when not folded.
        const char32_t scalar = utf8::next_scalar(trimmed, pos);
        if (scalar >= U'A' && scalar <= U'Z') {
            out += static_cast<char>(scalar - U'A' + U'a');
        } else if (scalar == U'\u212A') {
            out += 'k';
        } else {
            out.append(trimmed.substr(start, pos - start));
        }
    }
    return out;
}

bool is_allowed_manager(const url::Url& manager, std::string_view cloud_domain) {
    if (manager.scheme() != "https" || !manager.has_host()) return false;
    if (!manager.username().empty() || !manager.password().empty()) return false;
    // Any port the parsed URL keeps is refused.
    if (manager.port_number().has_value()) return false;
    if (manager.has_opaque_path()) return false;
    // The root path "/" appears as one empty segment.
    const bool root = manager.path_segments().size() == 1 && manager.path_segments()[0].empty();
    const auto code = path_code(manager);
    // The path must be either the root or "/t/" followed by a valid tenant code.
    if (!root && !(code && sign_in::oidc_validation::is_tenant_code(*code))) return false;
    // An empty cloud domain allows no manager at all.
    if (cloud_domain.empty()) return false;
    const std::string& host = *manager.host_record();
    std::string suffix = ".";
    suffix += cloud_domain;
    // A proper subdomain: something before the dot, and that something is not
    // itself empty.
    return host.size() > suffix.size() && ascii_ends_with_ignoring_case(host, suffix);
}

std::expected<std::optional<ConnectTarget>, std::string> parse_link(std::string_view text,
                                                                    std::string_view cloud_domain) {
    const auto link = url::parse(text);
    if (!link) return std::unexpected(std::string(kInvalidUrl));
    // Another scheme or host is not a connect link. It succeeds with none so the caller ignores it
    // without an error.
    if (link->scheme() != handle::kUrlScheme || link->host_record() != std::optional<std::string>(std::string(kLinkHost))) {
        return std::optional<ConnectTarget>();
    }
    const auto manager = link->search_param("manager");
    if (!manager) return std::unexpected(std::string(kManagerMissing));
    auto target = sign_in::manager_config::parse_manager_target(*manager);
    if (!target) return std::unexpected(std::string(kManagerNotHttps));
    const url::Url& manager_url = target->location();
    if (!is_allowed_manager(manager_url, cloud_domain)) return std::unexpected(std::string(kManagerNotAllowed));

    std::optional<std::string> organization;
    if (const auto given = link->search_param("organization")) {
        // The given code is folded before the grammar check, so "ABC" is checked as "abc".
        organization = fold_organization_code(*given);
        if (!sign_in::oidc_validation::is_tenant_code(*organization)) return std::unexpected(std::string(kOrganizationInvalid));
    }
    // A code in the manager path wins. A given code that differs after folding is a mismatch; an
    // equal one is accepted.
    if (auto from_path = path_code(manager_url)) {
        if (organization && *organization != *from_path) return std::unexpected(std::string(kOrganizationMismatch));
        organization = std::move(from_path);
    }
    // The stored URL is the parsed target's normalised form, not the query text.
    return std::optional<ConnectTarget>(ConnectTarget{target->url(), std::move(organization)});
}

std::expected<bool, std::string> can_change_target(DesktopDatabase& db, const sign_in::manager_config::ManagedSettings& managed) {
    auto state = sign_in::profile::get_profile_state(db);
    HALVIX_TRY(state);
    return may_change(managed, *state);
}

std::string confirm_message(const ConnectTarget& target) {
    std::string text = "次のサインインで、この接続先につなぎます。\n\n";
    text += target.manager_url;
    if (target.organization_code) {
        text += "\n組織コード: ";
        text += *target.organization_code;
    }
    text += "\n\nつなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
            "心当たりがないときは取り消してください。";
    return text;
}

handle::MessageDialog confirm_dialog(const ConnectTarget& target) {
    return handle::MessageDialog{
        .title = std::string(kDialogTitle),
        .message = confirm_message(target),
        .kind = handle::DialogKind::Warning,
        .confirm_label = std::string(kConfirmLabel),
        .cancel_label = std::string(kCancelLabel),
    };
}

std::expected<bool, std::string> confirm_target(const handle::DesktopServices& desktop, const handle::MessageDialog& dialog) {
    // The shared pointer is copied into the task so the service outlives the dialog even if the
    // desktop services change.
    const std::shared_ptr<handle::DialogService> dialogs = desktop.dialogs;
    // No dialog service counts as not confirmed, which apply_target reports as Cancelled.
    if (!dialogs) return false;
    try {
        // The dialog runs on its own thread and is waited for. An exception from starting that
        // thread or from show_message surfaces through get and becomes kDialogFailed.
        auto answer = std::async(std::launch::async, [dialogs, dialog] { return dialogs->show_message(dialog); });
        return answer.get();
    } catch (...) {
        return std::unexpected(std::string(kDialogFailed));
    }
}

std::expected<bool, std::string> remember_target(DesktopDatabase& db, const sign_in::manager_config::ManagedSettings& managed,
                                                 const ConnectTarget& target) {
    // Checked again against the settings passed in, since they may differ from those seen before
    // the dialog.
    auto allowed = can_change_target(db, managed);
    HALVIX_TRY(allowed);
    if (!*allowed) return false;
    // The URL is written first. If the code write fails, the new URL is already stored.
    HALVIX_TRY(db.set_setting(kLastManagerUrlKey, target.manager_url));
    // Without a code the old code is deleted so it cannot pair with the new URL.
    auto code = target.organization_code ? db.set_setting(kLastOrganizationCodeKey, *target.organization_code)
                                         : db.delete_setting(kLastOrganizationCodeKey);
    HALVIX_TRY(code);
    return true;
}

std::expected<ApplyOutcome, std::string> apply_target(const handle::AppHandle& app, const ConnectTarget& target) {
    auto db = database_of(app);
    HALVIX_TRY(db);
    // Checked before the dialog so the user is never asked about a target that cannot change.
    auto allowed = can_change_target(**db, sign_in::manager_config::read_managed_settings());
    HALVIX_TRY(allowed);
    if (!*allowed) return ApplyOutcome::NotChangeable;

    auto confirmed = confirm_target(app.desktop, confirm_dialog(target));
    HALVIX_TRY(confirmed);
    if (!*confirmed) return ApplyOutcome::Cancelled;

    // The managed settings may have arrived while the dialog was open.
    auto saved = remember_target(**db, sign_in::manager_config::read_managed_settings(), target);
    HALVIX_TRY(saved);
    // False from remember_target means the target became pinned while the dialog was open.
    return *saved ? ApplyOutcome::Applied : ApplyOutcome::NotChangeable;
}

std::expected<ConnectionTargetStatus, std::string> connection_target_status(const handle::AppHandle& app) {
    auto db = database_of(app);
    HALVIX_TRY(db);
    const sign_in::manager_config::ManagedSettings managed = sign_in::manager_config::read_managed_settings();
    auto last_url = (*db)->get_setting(kLastManagerUrlKey);
    HALVIX_TRY(last_url);
    auto last_code = (*db)->get_setting(kLastOrganizationCodeKey);
    HALVIX_TRY(last_code);

    ConnectionTargetStatus status;
    // A missing or whitespace-only URL means no remembered target; otherwise it is stored trimmed.
    if (!is_blank(*last_url)) {
        std::string remembered(utf8::trim(**last_url));
        auto code = sign_in::manager_config::resolve_organization_code({}, remembered, *last_code);
        status.remembered_target = RememberedTarget{std::move(remembered), std::move(code)};
    }
    auto state = sign_in::profile::get_profile_state(**db);
    HALVIX_TRY(state);
    // Uses the same rule as can_change_target, with managed settings read once at the start.
    status.can_change_target = may_change(managed, *state);
    return status;
}

void handle_link(const handle::AppHandle& app, std::string_view text) {
    auto parsed = parse_link(text, app.configuration().cloud_domain);
    // Links that are not connect links are dropped without logging or showing the panel.
    if (parsed && !parsed->has_value()) return;  // not a connect link
    if (!parsed) {
        // An invalid connect link is logged with its reason and the panel is shown so the user
        // sees the app.
        log(app, Level::Info, kLinkReceived, json::Json{{"rejected", parsed.error()}});
        app.desktop.show_panel();
        return;
    }
    const ConnectTarget& target = **parsed;

    json::Json context;
    {
        auto flow = ConnectFlowGuard::try_take();
        if (!flow) {
            // While another flow runs, the link is dropped and only logged.
            log(app, Level::Info, kLinkIgnored);
            return;
        }
        auto applied = apply_target(app, target);
        if (applied) {
            context = json::Json{{"managerUrl", target.manager_url}, {"applied", *applied == ApplyOutcome::Applied}};
        } else {
            // Any error from apply_target is logged as kCouldNotSave; its own text is not logged.
            context = json::Json{{"rejected", std::string(kCouldNotSave)}};
        }
    }
    log(app, Level::Info, kLinkReceived, std::move(context));
    app.desktop.show_panel();
}

std::expected<void, std::string> listen(const handle::AppHandle& app) {
    const std::shared_ptr<handle::DeepLinkService> deep_links = app.desktop.deep_links;
    if (!deep_links) return std::unexpected(std::string("the deep-link service is not available"));

    // The handler lives in the service; the handle it keeps must not keep the
    // service alive in turn.
    handle::AppHandle for_links = app;
    for_links.desktop.deep_links.reset();
    // Each URL of a payload is handled as its own task; a malformed payload is ignored entirely.
    deep_links->on_open_url([for_links](std::string_view payload) {
        const auto urls = urls_of_payload(payload);
        if (!urls) return;
        for (const auto& link : *urls) start_handling(for_links, link);
    });

    // The URLs the application was started with are handled after the handler is registered.
    auto started_with = deep_links->current();
    HALVIX_TRY(started_with);
    if (*started_with) {
        for (const auto& link : **started_with) start_handling(for_links, link);
    }
    return {};
}

std::expected<ConnectTarget, ConnectOutcome> target_from_lookup(std::string_view code, const TenantLookup& lookup,
                                                                std::string_view cloud_domain) {
    // Only Found goes on; a failed lookup maps to Unreachable.
    switch (lookup.kind) {
        case TenantLookup::Kind::NotFound: return std::unexpected(ConnectOutcome::NotFound);
        case TenantLookup::Kind::RateLimited: return std::unexpected(ConnectOutcome::RateLimited);
        case TenantLookup::Kind::Failed: return std::unexpected(ConnectOutcome::Unreachable);
        case TenantLookup::Kind::Found: break;
    }
    const auto manager = sign_in::manager_config::parse_manager_target(lookup.manager_url);
    if (!manager || !is_allowed_manager(manager->location(), cloud_domain)) {
        return std::unexpected(ConnectOutcome::Unreachable);
    }
    // The looked-up manager must carry exactly this code in "/t/<code>". Example: for "abc",
    // ".../t/abc" passes but a root URL or ".../t/xyz" gives Unreachable.
    if (path_code(manager->location()) != std::optional<std::string>(std::string(code))) {
        return std::unexpected(ConnectOutcome::Unreachable);
    }
    return ConnectTarget{manager->url(), std::string(code)};
}

std::expected<ConnectOutcome, std::string> connect_by_organization_code(const handle::AppHandle& app, std::string_view code) {
    const std::string folded = fold_organization_code(code);
    // An invalid code is answered NotFound without any lookup or flow guard.
    if (!sign_in::oidc_validation::is_tenant_code(folded)) return ConnectOutcome::NotFound;
    auto flow = ConnectFlowGuard::try_take();
    // The guard is held until return, through the lookup and the dialog.
    if (!flow) return ConnectOutcome::Busy;

    auto status = connection_target_status(app);
    HALVIX_TRY(status);
    // Checked before the lookup so a pinned target causes no network request.
    if (!status->can_change_target) return ConnectOutcome::Unavailable;

    const auto& config = app.configuration();
    const auto found = infrastructure::tenant_lookup::lookup(config.public_api_base, folded);
    auto target = target_from_lookup(folded, found, config.cloud_domain);
    if (!target) return target.error();

    auto applied = apply_target(app, *target);
    HALVIX_TRY(applied);
    // Each ApplyOutcome maps to one ConnectOutcome; errors from apply_target propagate as text.
    switch (*applied) {
        case ApplyOutcome::Applied: return ConnectOutcome::Connected;
        case ApplyOutcome::Cancelled: return ConnectOutcome::Cancelled;
        case ApplyOutcome::NotChangeable: return ConnectOutcome::Unavailable;
    }
    // Reached only for values outside the enumerators.
    return ConnectOutcome::Unavailable;
}

}  // namespace halvix::application::sign_in::connect_link
