// The panel's status, composed on fixture machines (HOME, system root, PATH and
// executable of their own) and compared byte for byte with the page's JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "application/handle/blocking_pool.hpp"
#include "application/desktop_shell/tray/status.hpp"
#include "common/json.hpp"
#include "support/tray_home.hpp"

namespace halvix::application::desktop_shell::tray {
namespace {

using common::json::dump_compact;
using test_support::SyncStatusSpec;
using test_support::TrayHome;
using tool_config::ContentCapture;
using tool_config::DesktopBehavior;
using tool_config::Tool;
using tool_config::ToolReport;
using tool_config::ToolState;

// Every report and the ready specs share this one timestamp, so each expected JSON can splice it
// in through r() or plain concatenation instead of repeating it.
constexpr const char* kAt = "2026-01-02T03:04:05+00:00";
// Executable inside /Applications. Every case but one uses it, and with it no Copilot row carries
// settingsBlocked.
constexpr const char* kInApplications = "/Applications/Halvix.app/Contents/MacOS/halvix";
// Executable under a download folder. Only the Copilot mismatch case uses it, and that case
// expects the blocked message in settingsBlocked.
constexpr const char* kOutside = "/home/u/Downloads/Halvix.app/Contents/MacOS/halvix";

// Builds a report with no foreign endpoint and the shared timestamp. The detail stays null unless
// given, and the expectations show such a report serialised without a "detail" key.
ToolReport report(ToolState state, std::optional<std::string> detail = std::nullopt) {
    return ToolReport{.state = state, .detail = std::move(detail), .foreign_endpoint = std::nullopt, .observed_at = kAt};
}

// Gives the expected JSON of a report without detail. For example, r("configured") yields
// {"state":"configured","observedAt":"<kAt>"}, with keys in that order, because the comparison is
// on exact bytes.
std::string r(const char* state) { return std::string(R"({"state":")") + state + R"(","observedAt":")" + kAt + "\"}"; }

// Expected sync object for a default SyncStatusSpec: state preparing, no tool reports, no check
// time, preparing true and desktop null.
const std::string kPreparing =
    R"({"state":"preparing","detail":null,"organizationName":null,"tools":{},"lastCheckedAt":null,"preparing":true,"desktop":null})";

// One fixture machine. machine may be null when the home needs no setup, status nullopt means no
// stored sync status at all, and expected is the whole compact JSON of the tray status.
struct Case {
    const char* name;
    const char* executable;
    std::function<void(const TrayHome&)> machine;
    std::optional<SyncStatusSpec> status;
    std::string expected;
};

// Each case gets a fresh TrayHome, so no files carry over between cases. The machine step runs
// before the handle is built from the home, and the result is compact-dumped so it can be compared
// byte for byte.
std::string status_json(const Case& c) {
    TrayHome home(c.executable);
    if (c.machine) c.machine(home);
    // With nullopt the handle has no stored status, which the first case expects as "sync":null at
    // the top level.
    handle::AppHandle app = home.app(c.status ? std::optional(test_support::sync_status(*c.status)) : std::nullopt);
    return dump_compact(status(app).to_json());
}

TEST(TrayStatus, FixtureMachines) {
    // The default spec. Its sync JSON is exactly kPreparing.
    const SyncStatusSpec preparing;
    // user_can_quit false here surfaces twice: in the sync object's desktop and as the top-level
    // userCanQuit false.
    SyncStatusSpec ready{.state = "ready", .checked_at = kAt, .desktop = DesktopBehavior{.user_can_quit = false}};
    ready.tools = {{Tool::ClaudeCode, report(ToolState::Configured)},
                   {Tool::Codex, report(ToolState::Configured)},
                   {Tool::GeminiCli, report(ToolState::Configured)}};
    // One tool is configured and another is user-edited with a detail, while quitting is allowed.
    // Only the first tool is put in use, so the edited row shows a row surviving without use.
    SyncStatusSpec edited{.state = "ready", .checked_at = kAt, .desktop = DesktopBehavior{.user_can_quit = true}};
    edited.tools = {{Tool::ClaudeCode, report(ToolState::Configured)},
                    {Tool::GeminiCli, report(ToolState::UserEdited, "変更されています")}};
    // An error status carrying a detail, with an outdated report for a tool the machine does not
    // use. lastCheckedAt stays null because checked_at is unset.
    SyncStatusSpec outdated{.state = "error", .detail = "x"};
    outdated.tools = {{Tool::GeminiCli, report(ToolState::ToolOutdated)}};
    // A default (preparing) status with a notDetected report for a tool not in use. The sync JSON
    // keeps the report, but the tray gives it no row.
    SyncStatusSpec not_detected;
    not_detected.tools = {{Tool::GeminiCli, report(ToolState::NotDetected)}};
    // A default DesktopBehavior serialises as userCanQuit true, and the ready state without
    // reports gives a used tool no row.
    const SyncStatusSpec policy_without_reports{.state = "ready", .desktop = DesktopBehavior{}};
    // The capture list, and the policy built with true or false, decide policyCapturesPrompts and
    // contentCapture in the cowork and Copilot rows below.
    const SyncStatusSpec cowork_prompts{.cowork_capture = std::vector{ContentCapture::UserPrompts}};
    const SyncStatusSpec copilot_prompts{.copilot_policy = test_support::copilot_policy(true)};
    const SyncStatusSpec copilot_quiet{.copilot_policy = test_support::copilot_policy(false)};

    // Inside sync, tools are an object keyed by tool id. The top level instead lists rows as an
    // array with id, label and report.
    const std::string ready_sync =
        std::string(R"({"state":"ready","detail":null,"organizationName":null,"tools":{"claude-code":)") +
        r("configured") + R"(,"codex":)" + r("configured") + R"(,"gemini-cli":)" + r("configured") +
        R"(},"lastCheckedAt":")" + kAt + R"(","preparing":false,"desktop":{"userCanQuit":false}})";
    const std::string edited_report =
        std::string(R"({"state":"userEdited","detail":"変更されています","observedAt":")") + kAt + "\"}";
    const std::string edited_sync =
        std::string(R"({"state":"ready","detail":null,"organizationName":null,"tools":{"claude-code":)") +
        r("configured") + R"(,"gemini-cli":)" + edited_report + R"(},"lastCheckedAt":")" + kAt +
        R"(","preparing":false,"desktop":{"userCanQuit":true}})";
    // The exact text the page receives in settingsBlocked when the executable sits outside
    // /Applications.
    const std::string blocked =
        "Halvix を「アプリケーション」フォルダに移してから開き直し、もう一度お試しください（いまの場所からは設定に書けません）";

    // The expectations fix the row order: the cowork row comes right after claude-code when that
    // tool is used, and first otherwise. The Copilot row appears only when something about it
    // needs attention.
    const std::vector<Case> cases = {
        {"nothing configured and no status", kInApplications, nullptr, std::nullopt,
         R"({"tools":[],"userCanQuit":true,"deviceLabel":"Mac","sync":null})"},
        {"no policy yet, Claude Code and Codex in use", kInApplications,
         [](const TrayHome& h) {
             // With no policy yet, each tool put in use gets a row whose report is null.
             h.use(Tool::ClaudeCode);
             h.use(Tool::Codex);
         },
         preparing,
         R"({"tools":[{"id":"claude-code","label":"Claude Code","report":null},{"id":"codex","label":"Codex","report":null}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
        {"every tool configured, quitting forbidden", kInApplications,
         [](const TrayHome& h) {
             h.use(Tool::ClaudeCode);
             h.use(Tool::Codex);
             h.use(Tool::GeminiCli);
         },
         ready,
         R"({"tools":[{"id":"claude-code","label":"Claude Code","report":)" + r("configured") +
             R"(},{"id":"codex","label":"Codex","report":)" + r("configured") +
             R"(},{"id":"gemini-cli","label":"Gemini CLI","report":)" + r("configured") +
             R"(}],"userCanQuit":false,"deviceLabel":"Mac","sync":)" + ready_sync + "}"},
        {"a user edit keeps the row of a tool not in use", kInApplications,
         [](const TrayHome& h) { h.use(Tool::ClaudeCode); }, edited,
         R"({"tools":[{"id":"claude-code","label":"Claude Code","report":)" + r("configured") +
             R"(},{"id":"gemini-cli","label":"Gemini CLI","report":)" + edited_report +
             R"(}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" + edited_sync + "}"},
        {"an outdated tool not in use keeps its row", kInApplications, nullptr, outdated,
         R"({"tools":[{"id":"gemini-cli","label":"Gemini CLI","report":)" + r("toolOutdated") +
             R"(}],"userCanQuit":true,"deviceLabel":"Mac","sync":{"state":"error","detail":"x","organizationName":null,"tools":{"gemini-cli":)" +
             r("toolOutdated") + R"(},"lastCheckedAt":null,"preparing":false,"desktop":null}})"},
        {"a tool in use without a report after a policy has no row", kInApplications,
         [](const TrayHome& h) { h.use(Tool::Codex); }, policy_without_reports,
         R"({"tools":[],"userCanQuit":true,"deviceLabel":"Mac","sync":{"state":"ready","detail":null,"organizationName":null,"tools":{},"lastCheckedAt":null,"preparing":false,"desktop":{"userCanQuit":true}}})"},
        {"a tool not in use reported notDetected has no row", kInApplications, nullptr, not_detected,
         R"({"tools":[],"userCanQuit":true,"deviceLabel":"Mac","sync":{"state":"preparing","detail":null,"organizationName":null,"tools":{"gemini-cli":)" +
             r("notDetected") + R"(},"lastCheckedAt":null,"preparing":true,"desktop":null}})"},
        {"Cowork needs the profile: after claude-code", kInApplications,
         [](const TrayHome& h) {
             h.use(Tool::ClaudeCode);
             h.use(Tool::Codex);
             // An installed desktop app with a policy that captures prompts, but with no capture
             // written, gives the row profileNeeded true and contentCapture false.
             h.install_claude_desktop();
         },
         cowork_prompts,
         R"({"tools":[{"id":"claude-code","label":"Claude Code","report":null},{"id":"cowork","label":"Claude Cowork","report":null,"contentCapture":false,"profileNeeded":true,"policyCapturesPrompts":true},{"id":"codex","label":"Codex","report":null}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
        {"Cowork as the policy wants it: first, capture only", kInApplications,
         [](const TrayHome& h) {
             h.use(Tool::Codex);
             h.install_claude_desktop();
             // Writing the capture the policy asks for makes contentCapture true and drops
             // profileNeeded from the row.
             h.write_cowork_capture({"userPrompts"});
         },
         cowork_prompts,
         R"({"tools":[{"id":"cowork","label":"Claude Cowork","report":null,"contentCapture":true},{"id":"codex","label":"Codex","report":null}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
        {"Copilot settings differ while the application runs outside Applications", kOutside,
         [](const TrayHome& h) {
             // Only a token is written, with a positive lifetime. The managed settings file below
             // holds an empty object, which the expected row reports as "mismatch".
             h.write_copilot_token("t", 3600);
             std::filesystem::create_directories(h.system_root() / "Library/Application Support/GitHubCopilot");
             // The file is written directly under the fixture's own system root, not through
             // write_copilot_settings, so its content differs from the policy.
             std::ofstream(h.system_root() / "Library/Application Support/GitHubCopilot/managed-settings.json") << "{}";
         },
         copilot_prompts,
         R"({"tools":[{"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true,"policyCapturesPrompts":true,"settingsNeeded":true,"settings":"mismatch","settingsBlocked":")" +
             blocked + R"("}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" + kPreparing + "}"},
        {"Copilot settings missing inside Applications: not blocked, token missing", kInApplications, nullptr,
         copilot_quiet,
         R"({"tools":[{"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":false,"policyCapturesPrompts":false,"settingsNeeded":true,"settings":"missing","tokenMissing":true}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
        {"Copilot ok with a valid token and not installed: no row", kInApplications,
         [](const TrayHome& h) {
             // Settings that match the policy, together with a token of positive lifetime, leave
             // nothing to show, so there is no row when Copilot is not installed.
             h.write_copilot_settings(test_support::copilot_policy(true));
             h.write_copilot_token("t", 3600);
         },
         copilot_prompts, R"({"tools":[],"userCanQuit":true,"deviceLabel":"Mac","sync":)" + kPreparing + "}"},
        {"Copilot ok with an expired token", kInApplications,
         [](const TrayHome& h) {
             h.write_copilot_settings(test_support::copilot_policy(true));
             // A negative lifetime gives an expired token, which the row reports as tokenMissing
             // true even though the settings match.
             h.write_copilot_token("t", -1);
         },
         copilot_prompts,
         R"({"tools":[{"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true,"tokenMissing":true}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
        {"Copilot ok, valid token, installed", kInApplications,
         [](const TrayHome& h) {
             h.write_copilot_settings(test_support::copilot_policy(false));
             h.write_copilot_token("t", 3600);
             // Once Copilot is installed, a row appears even when settings and token are fine,
             // carrying only contentCapture.
             h.install_copilot();
         },
         copilot_quiet,
         R"({"tools":[{"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":false}],"userCanQuit":true,"deviceLabel":"Mac","sync":)" +
             kPreparing + "}"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every case runs and each failure is tagged with its case
    // name.
    for (const Case& c : cases) {
        EXPECT_EQ(status_json(c), c.expected) << c.name;
    }
}

// Without any stored status, quitting is allowed and the cowork row has contentCapture false with
// no profile flags. Both policy readers return their no-policy errors instead of empty values.
TEST(TrayStatus, UnreadableStatusLeavesNoCopilotRowAndAllowsQuit) {
    TrayHome home;
    home.use(Tool::ClaudeCode);
    home.install_claude_desktop();
    const handle::AppHandle app = home.app(std::nullopt);
    const TrayStatus s = status(app);
    EXPECT_EQ(dump_compact(s.to_json()),
              R"({"tools":[{"id":"claude-code","label":"Claude Code","report":null},{"id":"cowork","label":"Claude Cowork","report":null,"contentCapture":false}],"userCanQuit":true,"deviceLabel":"Mac","sync":null})");
    EXPECT_TRUE(behavior(app));
    EXPECT_EQ(cowork_profile_items(read_sync_status(app)).error(), kNoCoworkPolicy);
    EXPECT_EQ(copilot_install_policy(read_sync_status(app)).error(), kNoCopilotPolicy);
}

// A stored status drives all three readers. A stored user_can_quit false makes behavior() false,
// and the Copilot policy comes back equal to the one stored.
TEST(TrayStatus, StoredReadersOfTheStatus) {
    TrayHome home;
    SyncStatusSpec spec{.desktop = DesktopBehavior{.user_can_quit = false},
                        .cowork_capture = std::vector<ContentCapture>{},
                        .copilot_policy = test_support::copilot_policy(true)};
    const handle::AppHandle app = home.app(test_support::sync_status(spec));
    EXPECT_FALSE(behavior(app));
    auto items = cowork_profile_items(read_sync_status(app));
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());  // an empty stored list is a list
    auto policy = copilot_install_policy(read_sync_status(app));
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(*policy, test_support::copilot_policy(true));
}

// status_in_background needs app.blocking. Without a pool, and again after the pool is shut down,
// it returns kBlockingTaskCancelled instead of an answer.
TEST(TrayStatus, InBackgroundRunsOnThePool) {
    TrayHome home;
    handle::AppHandle app = home.app(test_support::sync_status({}));
    EXPECT_EQ(status_in_background(app).error(), handle::kBlockingTaskCancelled);  // no pool
    app.blocking = std::make_shared<handle::BlockingPool>(2);
    auto answer = status_in_background(app);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(dump_compact(answer->to_json()),
              R"({"tools":[],"userCanQuit":true,"deviceLabel":"Mac","sync":)" + kPreparing + "}");
    app.blocking->shutdown();
    EXPECT_EQ(status_in_background(app).error(), handle::kBlockingTaskCancelled);
}

}  // namespace
}  // namespace halvix::application::desktop_shell::tray
