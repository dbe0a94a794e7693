/*
 * Tests the connect-link flow that points the next sign-in at an organisation's manager. It covers
 * parsing deep links into a ConnectTarget within the configured cloud domain, the confirmation
 * dialog, saving lastManagerUrl and lastOrganizationCode through handle_link and apply_target, and
 * looking targets up by a typed organisation code through the public API. A target can change only
 * when no managed preferences name a manager or code and the organisation profile is not active,
 * and only one connect flow runs at a time. Fakes stand in for the window shell's dialog, panel
 * and deep-link services, and ConnectFixture wires them into an AppHandle with a database, a
 * scoped system root and a log folder.
 */
#include "application/sign_in/connect_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/handle/app_config/config.hpp"
#include "application/sign_in/auth/fixture.hpp"
#include "application/handle/background_tasks.hpp"
#include "common/encoding.hpp"
#include "infrastructure/logging.hpp"
#include "platform/paths.hpp"
#include "support/scoped_temp_dir.hpp"
#include "support/test_server.hpp"

namespace halvix::application::sign_in::connect_link {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using infrastructure::tenant_lookup::TenantLookup;
using test::Reply;
using test::TestServer;
using namespace std::chrono_literals;

// The cloud domain of these tests' configuration.
constexpr std::string_view kDomain = "halvix.example";

// ---------------------------------------------------------------------------
// Fakes of the window shell's services.

class FakeDialogs final : public handle::DialogService {
public:
    // Records the dialog and wakes waiters before blocking, so wait_shown sees a held dialog.
    // Answers are taken in the order queued, and with none queued the dialog reads as cancelled.
    // The throw comes after the hold ends, so a failing dialog still counts as shown.
    bool show_message(const handle::MessageDialog& dialog) override {
        std::unique_lock lock(mutex_);
        shown_.push_back(dialog);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
        if (throws_) throw std::runtime_error("the window shell went away");
        if (answers_.empty()) return false;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // Queues one answer for the next dialog that finds the queue non-empty.
    void answer(bool confirm) {
        const std::lock_guard lock(mutex_);
        answers_.push_back(confirm);
    }
    // Keeps every dialog open until release().
    void hold() {
        const std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    void fail() {
        const std::lock_guard lock(mutex_);
        throws_ = true;
    }
    // Waits up to 60 seconds for at least count dialogs in total, counting every dialog since the
    // fake was made.
    bool wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return shown_.size() >= count; });
    }
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<handle::MessageDialog> shown() {
        const std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<handle::MessageDialog> shown_;
    std::deque<bool> answers_;
    bool hold_ = false;
    bool throws_ = false;
};

class FakePanel final : public handle::PanelService {
public:
    // An atomic count, because handle_link may run on background tasks.
    void show_panel() override { ++shown; }
    void hide_panel() override {}
    std::expected<void, std::string> set_panel_height(double) override { return {}; }
    std::atomic<int> shown{0};
};

class FakeDeepLinks final : public handle::DeepLinkService {
public:
    // Keeps the handler so tests can deliver open-url payloads by calling it.
    void on_open_url(OpenUrlHandler h) override { handler = std::move(h); }
    std::expected<std::optional<std::vector<std::string>>, std::string> current() override { return started_with; }

    OpenUrlHandler handler;
    // What current() reports as the links the app started with. nullopt means there were none, and
    // an error makes listen fail.
    std::expected<std::optional<std::vector<std::string>>, std::string> started_with = std::nullopt;
};

// ---------------------------------------------------------------------------

std::string link(std::string_view manager, std::optional<std::string_view> organization = std::nullopt) {
    std::string text = "halvix-v2://connect?manager=" + common::encoding::form_urlencode(manager);
    if (organization) text += "&organization=" + common::encoding::form_urlencode(*organization);
    return text;
}

ConnectTarget target(std::string url, std::optional<std::string> code = std::nullopt) {
    return ConnectTarget{std::move(url), std::move(code)};
}

// A database, a system root for managed settings, a log folder and an
// application handle with fake shell services.
class ConnectFixture {
public:
    // root_guard_ takes root_.path(). This works because root_ is declared, and so built, before
    // root_guard_. The config starts from the compiled-in public API base under the test cloud
    // domain, and tests that need a server call use_public_api again.
    ConnectFixture() : root_guard_(root_.path()), user_("USER", std::nullopt) {
        use_public_api(handle::app_config::compiled_in().public_api_base);
        auto log = infrastructure::logging::LogState::create(root_ / "logs");
        if (!log) throw std::runtime_error(log.error());
        app.database = db_.shared_db();
        app.log = std::make_shared<infrastructure::logging::LogState>(std::move(*log));
        app.tasks = std::make_shared<handle::BackgroundTasks>();
        app.desktop.dialogs = dialogs;
        app.desktop.panel = panel;
        app.desktop.deep_links = deep_links;
    }
    // Stops and joins background tasks in the destructor body, before any member is destroyed, so
    // no task touches the database or the fakes after they are gone.
    ~ConnectFixture() { app.tasks->stop_and_join(); }

    test::signin::DatabaseFixture& db() { return db_; }

    // The application's configuration: the cloud domain "halvix.example" and this public API.
    void use_public_api(std::string base) {
        // Each call builds a fresh const config from the compiled-in one and replaces app.config
        // whole, so earlier edits to the old config are not carried over.
        auto config = handle::app_config::compiled_in();
        config.cloud_domain = std::string(kDomain);
        config.public_api_base = std::move(base);
        app.config = std::make_shared<const handle::app_config::AppConfig>(std::move(config));
    }

    void managed(std::optional<std::string> manager_url, std::optional<std::string> code) {
        // Writes managed preferences under the scoped system root. Truncating means each call
        // replaces whatever an earlier call wrote, and a key is written only when its value is
        // given.
        const fs::path file = platform::paths::system_path("/Library/Managed Preferences/cloud.halvix.desktop.v2.plist");
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
            << R"(<plist version="1.0"><dict>)";
        if (manager_url) out << "<key>managerUrl</key><string>" << *manager_url << "</string>";
        if (code) out << "<key>organizationCode</key><string>" << *code << "</string>";
        out << "</dict></plist>\n";
    }

    // The application log's lines, read as JSON.
    std::vector<Json> log_lines() const {
        // Each log line must parse as JSON; a line that does not is reported and skipped. A
        // missing log file yields no lines.
        std::vector<Json> lines;
        std::ifstream in(root_ / "logs" / "app.log");
        for (std::string line; std::getline(in, line);) {
            auto value = common::json::parse(line);
            EXPECT_TRUE(value.has_value()) << line;
            if (value) lines.push_back(std::move(*value));
        }
        return lines;
    }

    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
    std::shared_ptr<FakeDeepLinks> deep_links = std::make_shared<FakeDeepLinks>();
    handle::AppHandle app;

private:
    test::signin::DatabaseFixture db_;
    test_support::ScopedTempDir root_;
    platform::paths::ScopedSystemRoot root_guard_;
    test_support::ScopedEnv user_;
};

// Every connect-link log line is at info level. A null context means the line may carry no context
// or a null one.
void expect_log(const Json& line, std::string_view message, const Json& context) {
    EXPECT_EQ(line.value("level", ""), "info");
    EXPECT_EQ(line.value("message", ""), message);
    if (context.is_null()) {
        EXPECT_TRUE(!line.contains("context") || line["context"].is_null()) << line.dump();
    } else {
        EXPECT_EQ(line["context"], context) << line.dump();
    }
}

// ---------------------------------------------------------------------------

TEST(ConnectLink, ParseLink) {
    struct Case {
        std::string link;
        // A target, none for "not a connect link", or the refusal.
        std::expected<std::optional<ConnectTarget>, std::string> expected;
    };
    // Both helpers wrap a target or a reason in the same expected type that parse_link returns, so
    // the cases compare whole results.
    const auto accepted = [](std::string url, std::optional<std::string> code = std::nullopt) {
        return std::expected<std::optional<ConnectTarget>, std::string>(target(std::move(url), std::move(code)));
    };
    const auto refused = [](std::string_view reason) {
        return std::expected<std::optional<ConnectTarget>, std::string>(std::unexpected(std::string(reason)));
    };
    // Not a connect link: no target and no error.
    const std::expected<std::optional<ConnectTarget>, std::string> ignored = std::nullopt;
    // Accepted links are normalised: the manager is trimmed, its scheme and host are lowercased,
    // and the default port, query, fragment and trailing slash are dropped. The organisation code
    // is trimmed and lowercased, and the Kelvin sign U+212A folds to k. A /t/<code> path supplies
    // the code when none is given. Only the first manager and the first organization parameter
    // count, so appended ones are ignored even when invalid.
    const std::vector<Case> cases = {
        // Accepted.
        {link("https://acme.halvix.example"), accepted("https://acme.halvix.example")},
        {link("https://acme.halvix.example/", "acme"), accepted("https://acme.halvix.example", "acme")},
        {link("https://acme.halvix.example", "  ACME\t"), accepted("https://acme.halvix.example", "acme")},
        {"halvix-v2://connect?manager=https%3A%2F%2Facme.halvix.example&organization=+Acme-1+",
         accepted("https://acme.halvix.example", "acme-1")},
        {link("https://acme.halvix.example", "\u212Aey"), accepted("https://acme.halvix.example", "key")},
        {link("https://eu.acme.halvix.example/t/acme"), accepted("https://eu.acme.halvix.example/t/acme", "acme")},
        {link("https://acme.halvix.example/t/acme/", " Acme "), accepted("https://acme.halvix.example/t/acme", "acme")},
        {link(" HTTPS://Acme.Halvix.Example:443/?x=1#frag"), accepted("https://acme.halvix.example")},
        {link("https://acme.halvix.example/t/acme?tenant=other#x"), accepted("https://acme.halvix.example/t/acme", "acme")},
        {link("https://acme.halvix.example") + "&manager=https%3A%2F%2Fevil.example",
         accepted("https://acme.halvix.example")},
        {link("https://acme.halvix.example", "acme") + "&organization=-bad", accepted("https://acme.halvix.example", "acme")},
        {"halvix-v2://connect/?manager=https://acme.halvix.example", accepted("https://acme.halvix.example")},
        // Not for this flow.
        {"halvix-v2://other?manager=https%3A%2F%2Facme.halvix.example", ignored},
        {"halvix-v1://connect?manager=https%3A%2F%2Facme.halvix.example", ignored},
        {"https://connect?manager=https%3A%2F%2Facme.halvix.example", ignored},
        {"halvix-v2:connect?manager=https%3A%2F%2Facme.halvix.example", ignored},
        // Refused.
        {"not a url", refused(kInvalidUrl)},
        {"halvix-v2://connect:99999?manager=x", refused(kInvalidUrl)},
        {"halvix-v2://connect", refused(kManagerMissing)},
        {"halvix-v2://connect?organization=acme", refused(kManagerMissing)},
        {"halvix-v2://connect?Manager=https%3A%2F%2Facme.halvix.example", refused(kManagerMissing)},
        {link("http://acme.halvix.example"), refused(kManagerNotHttps)},
        {link("acme.halvix.example"), refused(kManagerNotHttps)},
        {link(""), refused(kManagerNotHttps)},
        {link("https://user@acme.halvix.example"), refused(kManagerNotAllowed)},
        {link("https://user:pw@acme.halvix.example"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example:8443"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example/other"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example/t/"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example/t/acme/more"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example/t/ACME"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example/t/-acme"), refused(kManagerNotAllowed)},
        {link("https://halvix.example"), refused(kManagerNotAllowed)},
        {link("https://.halvix.example"), refused(kManagerNotAllowed)},
        {link("https://evil.example"), refused(kManagerNotAllowed)},
        {link("https://acmehalvix.example"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example.evil.example"), refused(kManagerNotAllowed)},
        {link("https://127.0.0.1"), refused(kManagerNotAllowed)},
        {link("https://acme.halvix.example", ""), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example", "-acme"), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example", "acme-"), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example", "ac me"), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example", "acmé"), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example", std::string(51, 'a')), refused(kOrganizationInvalid)},
        {link("https://acme.halvix.example/t/acme", "other"), refused(kOrganizationMismatch)},
    };
    // A link with another scheme, another host than connect, or no authority belongs to another
    // flow and gives nullopt. Refused: unparsable links and ports, a missing or differently cased
    // manager parameter, a non-https manager, and a host that is not a proper subdomain of the
    // domain. Also refused: user info, another port, any path but /t/<lowercase valid code>, and
    // codes that are empty, start or end with a hyphen, hold other characters, run past 50
    // characters or disagree with the path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(parse_link(c.link, kDomain), c.expected);
    }
    // The bare cloud domain's subdomains follow the configured domain.
    EXPECT_EQ(parse_link(link("https://acme.halvix.example"), "corp.test"), refused(kManagerNotAllowed));
    EXPECT_EQ(parse_link(link("https://acme.corp.test"), "corp.test"), accepted("https://acme.corp.test"));
}

TEST(ConnectLink, ConfirmMessage) {
    // The organisation-code line appears only when the target has a code; the rest of the text is
    // the same.
    EXPECT_EQ(confirm_message(target("https://acme.halvix.example/t/acme", "acme")),
              "次のサインインで、この接続先につなぎます。\n\nhttps://acme.halvix.example/t/acme\n組織コード: acme\n\n"
              "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
              "心当たりがないときは取り消してください。");
    EXPECT_EQ(confirm_message(target("https://acme.halvix.example")),
              "次のサインインで、この接続先につなぎます。\n\nhttps://acme.halvix.example\n\n"
              "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
              "心当たりがないときは取り消してください。");
    // confirm_dialog puts that message in a warning dialog with its own title and button labels.
    const handle::MessageDialog dialog = confirm_dialog(target("https://acme.halvix.example"));
    EXPECT_EQ(dialog.title, "接続先の確認");
    EXPECT_EQ(dialog.kind, handle::DialogKind::Warning);
    EXPECT_EQ(dialog.confirm_label, "つなぐ");
    EXPECT_EQ(dialog.cancel_label, "取り消す");
}

TEST(ConnectLink, HandleLinkTable) {
    // managed holds the managed manager URL and code to write, if any. context is the expected log
    // context, and panel says whether the panel is shown once.
    struct Case {
        const char* name;
        std::string link;
        std::optional<bool> dialog_answer;  // none: no dialog expected
        std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> managed;
        bool active_organisation = false;
        // Expected afterwards.
        std::optional<std::string> last_url;
        std::optional<std::string> last_code;
        Json context;  // null: nothing logged
        bool panel = true;
    };
    // A confirmed link saves the new URL and code, and a link without a code erases the old one. A
    // cancel keeps the old target and logs applied false. So do a managed manager or code and an
    // active organisation profile, which show no dialog. Blank managed values count as unset. A
    // refused link logs its reason without a dialog, and a link for another flow is neither logged
    // nor shown in the panel.
    const std::vector<Case> cases = {
        {"confirmed with code", link("https://acme.halvix.example/t/acme", "ACME"), true, {}, false,
         "https://acme.halvix.example/t/acme", "acme",
         Json{{"managerUrl", "https://acme.halvix.example/t/acme"}, {"applied", true}}},
        {"confirmed without code drops the old code", link("https://acme.halvix.example/"), true, {}, false,
         "https://acme.halvix.example", std::nullopt,
         Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", true}}},
        {"cancelled", link("https://acme.halvix.example", "acme"), false, {}, false, "https://old.halvix.example", "old",
         Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", false}}},
        {"refused link", link("http://acme.halvix.example"), std::nullopt, {}, false, "https://old.halvix.example",
         "old", Json{{"rejected", "manager is not https"}}},
        {"not a connect link", "halvix-v2://elsewhere?manager=x", std::nullopt, {}, false, "https://old.halvix.example",
         "old", nullptr, false},
        {"managed manager", link("https://acme.halvix.example"), std::nullopt,
         std::pair{std::optional<std::string>("https://corp.halvix.example"), std::optional<std::string>()}, false,
         "https://old.halvix.example", "old", Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", false}}},
        {"managed code", link("https://acme.halvix.example"), std::nullopt,
         std::pair{std::optional<std::string>(), std::optional<std::string>("corp")}, false,
         "https://old.halvix.example", "old", Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", false}}},
        {"blank managed values", link("https://acme.halvix.example"), true,
         std::pair{std::optional<std::string>("  "), std::optional<std::string>("")}, false,
         "https://acme.halvix.example", std::nullopt,
         Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", true}}},
        {"active organisation", link("https://acme.halvix.example"), std::nullopt, {}, true,
         "https://old.halvix.example", "old", Json{{"managerUrl", "https://acme.halvix.example"}, {"applied", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectFixture f;
        // An old target is saved first, so each case shows whether it was replaced, kept or had
        // its code erased.
        f.db().set("lastManagerUrl", "https://old.halvix.example");
        f.db().set("lastOrganizationCode", "old");
        if (c.managed) f.managed(c.managed->first, c.managed->second);
        if (c.active_organisation) f.db().set("activeProfile", "organization");
        // An answer is queued only for cases that expect a dialog.
        if (c.dialog_answer) f.dialogs->answer(*c.dialog_answer);

        // The checks right after this call rely on handle_link finishing the whole flow before it
        // returns.
        handle_link(f.app, c.link);

        const auto dialogs = f.dialogs->shown();
        ASSERT_EQ(dialogs.size(), c.dialog_answer ? 1U : 0U);
        if (c.dialog_answer) {
            // The dialog text is rebuilt from the parsed link, so it shows the normalised URL and
            // code.
            const auto expected = parse_link(c.link, kDomain);
            ASSERT_TRUE(expected && *expected);
            EXPECT_EQ(dialogs[0].message, confirm_message(**expected));
            EXPECT_EQ(dialogs[0].title, "接続先の確認");
        }
        EXPECT_EQ(f.db().setting("lastManagerUrl"), c.last_url);
        EXPECT_EQ(f.db().setting("lastOrganizationCode"), c.last_code);
        const auto lines = f.log_lines();
        if (c.context.is_null()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1U);
            expect_log(lines[0], "Connect link received", c.context);
        }
        EXPECT_EQ(f.panel->shown.load(), c.panel ? 1 : 0);
        // The flow flag is released in every case, refusals and cancels included.
        EXPECT_FALSE(connect_flow_active());
    }
}

TEST(ConnectLink, HandleLinkUsesTheCloudDomainOfTheConfiguration) {
    ConnectFixture f;
    // Copies the config, changes only the cloud domain and installs the copy, so the allowed hosts
    // follow the new domain.
    auto config = *f.app.config;
    config.cloud_domain = "corp.test";
    f.app.config = std::make_shared<const handle::app_config::AppConfig>(std::move(config));

    handle_link(f.app, link("https://acme.halvix.example"));
    // A manager under the old domain is now refused before any dialog.
    EXPECT_TRUE(f.dialogs->shown().empty());
    f.dialogs->answer(true);
    handle_link(f.app, link("https://acme.corp.test"));
    EXPECT_EQ(f.dialogs->shown().size(), 1U);
    EXPECT_EQ(f.db().setting("lastManagerUrl"), "https://acme.corp.test");
}

TEST(ConnectLink, DialogProblemsAnswerCancelOrFail) {
    {
        // No dialog service: as if the user cancelled.
        ConnectFixture f;
        f.app.desktop.dialogs.reset();
        EXPECT_EQ(apply_target(f.app, target("https://acme.halvix.example")), ApplyOutcome::Cancelled);
        EXPECT_EQ(f.db().setting("lastManagerUrl"), std::nullopt);
    }
    {
        // The dialog job fails: an error, logged as not saved.
        ConnectFixture f;
        f.dialogs->fail();
        // A throwing dialog service becomes the kDialogFailed error rather than an exception.
        EXPECT_EQ(apply_target(f.app, target("https://acme.halvix.example")),
                  std::unexpected(std::string(kDialogFailed)));
        handle_link(f.app, link("https://acme.halvix.example"));
        const auto lines = f.log_lines();
        ASSERT_EQ(lines.size(), 1U);
        // handle_link turns that error into a rejected log entry, still shows the panel and
        // releases the flow.
        expect_log(lines[0], "Connect link received", Json{{"rejected", "could not save"}});
        EXPECT_EQ(f.panel->shown.load(), 1);
        EXPECT_FALSE(connect_flow_active());
    }
    {
        // A broken stored profile fails the check before any dialog.
        ConnectFixture f;
        f.db().set("activeProfile", "organization");
        // The organisation profile holds unparsable JSON. The changeability check reads it and
        // fails, so apply_target returns an error and connection_target_status fails as well.
        f.db().set("organizationProfile", "{");
        EXPECT_FALSE(apply_target(f.app, target("https://acme.halvix.example")).has_value());
        EXPECT_FALSE(connection_target_status(f.app).has_value());
        EXPECT_TRUE(f.dialogs->shown().empty());
    }
}

TEST(ConnectLink, ManagedSettingsArrivingDuringTheDialogWin) {
    ConnectFixture f;
    // The dialog is held open with a yes queued, so managed settings can be written while it
    // shows.
    f.dialogs->hold();
    f.dialogs->answer(true);
    std::expected<ApplyOutcome, std::string> outcome = std::unexpected(std::string("not run"));
    // outcome is written by the thread and read only after join.
    std::thread flow([&] { outcome = apply_target(f.app, target("https://acme.halvix.example")); });
    ASSERT_TRUE(f.dialogs->wait_shown(1));
    f.managed("https://corp.halvix.example", std::nullopt);
    f.dialogs->release();
    flow.join();
    // The managed settings are checked again after the dialog returns. The newly managed manager
    // wins over the confirm, so nothing is saved.
    EXPECT_EQ(outcome, ApplyOutcome::NotChangeable);
    EXPECT_EQ(f.db().setting("lastManagerUrl"), std::nullopt);
}

TEST(ConnectLink, OneFlowAtATime) {
    ConnectFixture f;
    TestServer api;
    // Links make no lookup requests: the count stays at zero until a typed code gets past the busy
    // check.
    api.route("GET", "/v1/organizations/acme/connection",
              Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}}));
    const auto trust = api.trust();
    f.use_public_api(api.base_url());

    f.dialogs->hold();
    f.dialogs->answer(true);
    // The first link runs on a background task and blocks in the held dialog, keeping the flow
    // active. The app handle is captured by value.
    f.app.tasks->spawn([app = f.app](const std::stop_token&) { handle_link(app, link("https://first.halvix.example")); });
    ASSERT_TRUE(f.dialogs->wait_shown(1));
    EXPECT_TRUE(connect_flow_active());

    // A second link while the first dialog is open: logged as ignored, no panel.
    handle_link(f.app, link("https://second.halvix.example"));
    // A typed code meanwhile: busy, without a request.
    EXPECT_EQ(connect_by_organization_code(f.app, "acme"), ConnectOutcome::Busy);
    EXPECT_EQ(api.request_count(), 0U);
    // A code that is no organisation code answers before the flag is looked at.
    EXPECT_EQ(connect_by_organization_code(f.app, "not a code"), ConnectOutcome::NotFound);
    // None of the refused attempts shows the panel. The first link's panel comes only after its
    // dialog closes.
    EXPECT_EQ(f.panel->shown.load(), 0);

    f.dialogs->release();
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    EXPECT_FALSE(connect_flow_active());
    EXPECT_EQ(f.dialogs->shown().size(), 1U);
    EXPECT_EQ(f.db().setting("lastManagerUrl"), "https://first.halvix.example");
    const auto lines = f.log_lines();
    // The ignore line comes before the first link's own line, because the first link logs only
    // when its flow ends.
    ASSERT_EQ(lines.size(), 2U);
    expect_log(lines[0], "Connect link ignored: another connection is in progress", nullptr);
    expect_log(lines[1], "Connect link received",
               Json{{"managerUrl", "https://first.halvix.example"}, {"applied", true}});
    EXPECT_EQ(f.panel->shown.load(), 1);

    // Two typed codes: the second is busy while the first one's dialog is open.
    f.dialogs->hold();
    f.dialogs->answer(false);
    std::expected<ConnectOutcome, std::string> first = std::unexpected(std::string("not run"));
    // The typed code looks up its target and then blocks in the second dialog, with a no queued.
    std::thread typed([&] { first = connect_by_organization_code(f.app, "acme"); });
    ASSERT_TRUE(f.dialogs->wait_shown(2));
    EXPECT_EQ(connect_by_organization_code(f.app, "acme"), ConnectOutcome::Busy);
    f.dialogs->release();
    typed.join();
    EXPECT_EQ(first, ConnectOutcome::Cancelled);
    // Only the first typed code made a lookup request; the busy one made none.
    EXPECT_EQ(api.request_count(), 1U);
    EXPECT_FALSE(connect_flow_active());
}

TEST(ConnectLink, ListenHandlesStartLinksAndOpenEvents) {
    ConnectFixture f;
    // Two start links: a connect link to confirm, and one for another flow, which is not logged.
    f.deep_links->started_with = std::optional<std::vector<std::string>>(
        std::vector<std::string>{link("https://start.halvix.example"), "halvix-v2://other"});
    f.dialogs->answer(true);
    ASSERT_TRUE(listen(f.app).has_value());
    ASSERT_TRUE(f.deep_links->handler);
    // listen handles start links on background tasks, so the test waits for them to finish.
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    EXPECT_EQ(f.db().setting("lastManagerUrl"), "https://start.halvix.example");

    // Payloads that are not lists of URLs are ignored whole.
    for (const std::string payload : {"", "{}", "\"halvix-v2://connect\"", R"(["halvix-v2://connect", 1])",
                                      R"(["halvix-v2://connect?manager=x", "no url"])"}) {
        // The last payload is dropped whole even though its first entry is a connect link. On its
        // own, that link would have been refused and logged.
        f.deep_links->handler(payload);
    }
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    // Still only the start link's line.
    EXPECT_EQ(f.log_lines().size(), 1U);

    // Each URL of an event is handled.
    f.deep_links->handler(Json::array({link("http://x.halvix.example"), "halvix-v2://connect"}).dump());
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    const auto lines = f.log_lines();
    ASSERT_EQ(lines.size(), 3U);
    // The two URLs' lines may be written in either order, so they are sorted before comparing.
    std::vector<Json> contexts = {lines[1]["context"], lines[2]["context"]};
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts, (std::vector<Json>{Json{{"rejected", "manager is missing"}},
                                           Json{{"rejected", "manager is not https"}}}));
    // One panel for the start link and one for each URL of the event. The ignored payloads and the
    // link for another flow show none.
    EXPECT_EQ(f.panel->shown.load(), 3);

    // Failing to ask for the start links fails listening.
    ConnectFixture g;
    g.deep_links->started_with = std::unexpected(std::string("no deep links here"));
    // current()'s error is returned as it is.
    EXPECT_EQ(listen(g.app), std::unexpected(std::string("no deep links here")));
    g.app.desktop.deep_links.reset();
    // Without a deep-link service, listening fails as well.
    EXPECT_FALSE(listen(g.app).has_value());
}

TEST(ConnectLink, ConnectionTargetStatus) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::optional<std::string> managed_url;
        std::string expected;
    };
    // Remembered values are trimmed, and a blank URL means nothing is remembered even when a code
    // is stored. A /t/<code> path overrides the stored code, and an invalid stored code is
    // reported as null rather than lowercased. Managed settings or an active organisation profile
    // make canChangeTarget false, yet the remembered target is still reported.
    const std::vector<Case> cases = {
        {"nothing remembered", {}, std::nullopt, R"({"canChangeTarget":true,"rememberedTarget":null})"},
        {"blank url", {{"lastManagerUrl", "  "}, {"lastOrganizationCode", "acme"}}, std::nullopt,
         R"({"canChangeTarget":true,"rememberedTarget":null})"},
        {"url and code", {{"lastManagerUrl", " https://acme.halvix.example "}, {"lastOrganizationCode", " acme "}},
         std::nullopt, R"({"canChangeTarget":true,"rememberedTarget":{"managerUrl":"https://acme.halvix.example","organizationCode":"acme"}})"},
        {"path code wins", {{"lastManagerUrl", "https://acme.halvix.example/t/acme"}, {"lastOrganizationCode", "other"}},
         std::nullopt,
         R"({"canChangeTarget":true,"rememberedTarget":{"managerUrl":"https://acme.halvix.example/t/acme","organizationCode":"acme"}})"},
        {"invalid code", {{"lastManagerUrl", "https://acme.halvix.example"}, {"lastOrganizationCode", "Not-Valid"}},
         std::nullopt,
         R"({"canChangeTarget":true,"rememberedTarget":{"managerUrl":"https://acme.halvix.example","organizationCode":null}})"},
        {"managed", {{"lastManagerUrl", "https://acme.halvix.example"}}, "https://corp.halvix.example",
         R"({"canChangeTarget":false,"rememberedTarget":{"managerUrl":"https://acme.halvix.example","organizationCode":null}})"},
        {"active organisation", {{"activeProfile", "organization"}}, std::nullopt,
         R"({"canChangeTarget":false,"rememberedTarget":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectFixture f;
        for (const auto& [k, v] : c.settings) f.db().set(k, v);
        if (c.managed_url) f.managed(c.managed_url, std::nullopt);
        auto status = connection_target_status(f.app);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(common::json::dump_compact(to_json(*status)), c.expected);
    }
}

TEST(ConnectLink, TargetFromLookup) {
    // Not found and rate limiting keep their own outcomes; any other lookup failure is
    // Unreachable.
    EXPECT_EQ(target_from_lookup("acme", TenantLookup::not_found(), kDomain),
              std::unexpected(ConnectOutcome::NotFound));
    EXPECT_EQ(target_from_lookup("acme", TenantLookup::rate_limited(), kDomain),
              std::unexpected(ConnectOutcome::RateLimited));
    EXPECT_EQ(target_from_lookup("acme", TenantLookup::failed(), kDomain),
              std::unexpected(ConnectOutcome::Unreachable));
    // A found URL is normalised the way a link's manager is. It is trimmed, its host lowercased,
    // and the default port, trailing slash, query and fragment dropped. The code comes from its
    // path.
    EXPECT_EQ(target_from_lookup("acme", TenantLookup::found(" https://ACME.halvix.example:443/t/acme/?x#y "), kDomain),
              target("https://acme.halvix.example/t/acme", "acme"));
    // Unlike a link, a looked-up manager must carry a /t/ path matching the typed code exactly.
    // Each of these gives Unreachable: a bare subdomain, another code, an extra path part, and any
    // host, port, scheme or user info a link would refuse.
    for (const char* url : {"http://acme.halvix.example/t/acme", "https://acme.halvix.example:8443/t/acme",
                            "https://acme.evil.example/t/acme", "https://halvix.example/t/acme",
                            "https://acme.halvix.example/t/other", "https://acme.halvix.example",
                            "https://acme.halvix.example/t/acme/x", "https://u@acme.halvix.example/t/acme", "nonsense"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(target_from_lookup("acme", TenantLookup::found(url), kDomain),
                  std::unexpected(ConnectOutcome::Unreachable));
    }
}

TEST(ConnectLink, ConnectByOrganizationCode) {
    struct Case {
        const char* name;
        std::string typed;
        std::optional<Reply> reply;  // none: no request expected
        std::optional<bool> dialog_answer;
        ConnectOutcome expected;
    };
    const auto found = [](std::string url) { return Reply::json(200, {{"managerUrl", std::move(url)}}); };
    // A valid target body padded with spaces to exactly 8193 bytes. It stays valid JSON, so only
    // its size makes it Unreachable.
    std::string too_big = R"({"managerUrl":"https://acme.halvix.example/t/acme"})";
    too_big.append(8193 - too_big.size(), ' ');
    // The typed code is trimmed and lowercased before the lookup, so "  ACME " requests acme.
    // Typed codes that cannot be organisation codes are NotFound without any request. Only a
    // found, valid target reaches the dialog, whose answer gives Connected or Cancelled.
    const std::vector<Case> cases = {
        {"connected", "  ACME ", found("https://acme.halvix.example/t/acme"), true, ConnectOutcome::Connected},
        {"cancelled", "acme", found("https://acme.halvix.example/t/acme"), false, ConnectOutcome::Cancelled},
        {"404", "acme", Reply::json(404, {{"error", "unknown"}}), std::nullopt, ConnectOutcome::NotFound},
        {"429", "acme", Reply::empty(429), std::nullopt, ConnectOutcome::RateLimited},
        {"500", "acme", Reply::json(500, {}), std::nullopt, ConnectOutcome::Unreachable},
        {"302", "acme", Reply::redirect(302, "/elsewhere"), std::nullopt, ConnectOutcome::Unreachable},
        {"301", "acme", Reply::redirect(301, "/elsewhere"), std::nullopt, ConnectOutcome::Unreachable},
        {"body over the cap", "acme", Reply::text(200, too_big, "application/json"), std::nullopt,
         ConnectOutcome::Unreachable},
        {"not json", "acme", Reply::text(200, "hello"), std::nullopt, ConnectOutcome::Unreachable},
        {"outside the cloud domain", "acme", found("https://acme.evil.example/t/acme"), std::nullopt,
         ConnectOutcome::Unreachable},
        {"bare cloud domain", "acme", found("https://halvix.example/t/acme"), std::nullopt, ConnectOutcome::Unreachable},
        {"another code", "acme", found("https://acme.halvix.example/t/other"), std::nullopt,
         ConnectOutcome::Unreachable},
        {"no code", "acme", found("https://acme.halvix.example"), std::nullopt, ConnectOutcome::Unreachable},
        {"http manager", "acme", found("http://acme.halvix.example/t/acme"), std::nullopt, ConnectOutcome::Unreachable},
        {"manager with port", "acme", found("https://acme.halvix.example:444/t/acme"), std::nullopt,
         ConnectOutcome::Unreachable},
        {"empty code", "   ", std::nullopt, std::nullopt, ConnectOutcome::NotFound},
        {"51 characters", std::string(51, 'a'), std::nullopt, std::nullopt, ConnectOutcome::NotFound},
        {"underscore", "ac_me", std::nullopt, std::nullopt, ConnectOutcome::NotFound},
        {"leading hyphen", "-acme", std::nullopt, std::nullopt, ConnectOutcome::NotFound},
    };
    TestServer api;
    // Both redirect cases point here at a valid answer and still give Unreachable, so redirects
    // are not followed.
    api.route("GET", "/elsewhere", found("https://acme.halvix.example/t/acme"));
    const auto trust = api.trust();
    // One server serves every case, so each case clears the recorded requests and removes the
    // lookup route before adding its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectFixture f;
        // A base URL ending in a slash still yields the request target without a doubled slash.
        f.use_public_api(api.base_url() + "/");
        api.clear_requests();
        api.remove_route("GET", "/v1/organizations/acme/connection");
        if (c.reply) api.route("GET", "/v1/organizations/acme/connection", *c.reply);
        if (c.dialog_answer) f.dialogs->answer(*c.dialog_answer);

        EXPECT_EQ(connect_by_organization_code(f.app, c.typed), c.expected);

        const auto requests = api.requests();
        ASSERT_EQ(requests.size(), c.reply ? 1U : 0U);
        if (c.reply) {
            EXPECT_EQ(requests[0].target, "/v1/organizations/acme/connection");
        }
        EXPECT_EQ(f.dialogs->shown().size(), c.dialog_answer ? 1U : 0U);
        if (c.expected == ConnectOutcome::Connected) {
            EXPECT_EQ(f.dialogs->shown()[0].message, confirm_message(target("https://acme.halvix.example/t/acme", "acme")));
            EXPECT_EQ(f.db().setting("lastManagerUrl"), "https://acme.halvix.example/t/acme");
            EXPECT_EQ(f.db().setting("lastOrganizationCode"), "acme");
        } else {
            EXPECT_EQ(f.db().setting("lastManagerUrl"), std::nullopt);
        }
        // The command neither logs nor shows the panel.
        EXPECT_TRUE(f.log_lines().empty());
        EXPECT_EQ(f.panel->shown.load(), 0);
        EXPECT_FALSE(connect_flow_active());
    }
}

TEST(ConnectLink, ConnectByOrganizationCodeWhenTheTargetCannotChange) {
    TestServer api;
    api.route("GET", "/v1/organizations/acme/connection",
              Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}}));
    const auto trust = api.trust();
    {
        ConnectFixture f;
        f.use_public_api(api.base_url());
        f.managed("https://corp.halvix.example", std::nullopt);
        // Managed settings make the command Unavailable before any lookup.
        EXPECT_EQ(connect_by_organization_code(f.app, "acme"), ConnectOutcome::Unavailable);
    }
    {
        ConnectFixture f;
        f.use_public_api(api.base_url());
        f.db().set("activeProfile", "organization");
        EXPECT_EQ(connect_by_organization_code(f.app, "acme"), ConnectOutcome::Unavailable);
    }
    // Neither unavailable case reached the server.
    EXPECT_EQ(api.request_count(), 0U);
    {
        // A settings failure is the command's error, and the flag is released.
        ConnectFixture f;
        f.use_public_api(api.base_url());
        f.db().set("activeProfile", "organization");
        // A stored organisation profile that is an array also fails the settings read.
        f.db().set("organizationProfile", "[]");
        EXPECT_FALSE(connect_by_organization_code(f.app, "acme").has_value());
        EXPECT_FALSE(connect_flow_active());
    }
    // Outcomes serialise as an object holding a camelCase result name.
    EXPECT_EQ(common::json::dump_compact(to_json(ConnectOutcome::RateLimited)), R"({"result":"rateLimited"})");
}

}  // namespace
}  // namespace halvix::application::sign_in::connect_link
