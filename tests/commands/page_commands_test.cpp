// The panel page and the application agree: every command the page's scripts
// call by name is one the dispatcher handles, and the table holds no command
// that the page does not call but the one it is known not to; every shell
// service the page calls is one the window process or the application answers
// and the window's permission set grants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "application/handle/app_config/config.hpp"
#include "application/handle/app_handle.hpp"
#include "application/handle/page_services.hpp"
#include "commands/dispatcher.hpp"
#include "commands/updater.hpp"

namespace halvix::commands {
namespace {

namespace fs = std::filesystem;

// The names the page's scripts pass by name to a function of the bridge, with
// the file each came from.
std::map<std::string, std::string> page_names(const std::regex& call_by_name) {
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(HALVIX_UI_DIR))) {
        if (!entry.is_regular_file()) continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".js" && extension != ".mjs" && extension != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call_by_name), end; it != end; ++it) {
            names.emplace((*it)[1].str(), fs::relative(entry.path(), HALVIX_UI_DIR).string());
        }
    }
    return names;
}

// The commands: invoke("name"  bridge.invoke("name"  call("name"  (any quote;
// spaces allowed), directly or through a local helper called `call` or `invoke`.
std::map<std::string, std::string> page_command_names() {
    return page_names(std::regex(R"((?:^|[^\w$.]|bridge\.)(?:invoke|call)\(\s*["'`]([^"'`]+)["'`])"));
}

// The shell services: service("name"  (the bridge's one way to them).
std::map<std::string, std::string> page_service_names() {
    return page_names(std::regex(R"((?:^|[^\w$.])service\(\s*["'`]([^"'`]+)["'`])"));
}

TEST(PageCommands, EveryCommandThePageCallsIsInTheTable) {
    const auto called = page_command_names();
    // A reader that finds nothing would pass anything: the page calls at least this many.
    ASSERT_GE(called.size(), 21u);

    std::set<std::string_view> table;
    for (const Command& command : command_table()) table.insert(command.name);
    for (const auto& [name, file] : called) {
        EXPECT_TRUE(table.contains(name)) << file << " calls " << name << ", which the command table does not have";
    }

    // The reverse: a command the page stops calling shows here. The platform's
    // name is the one command of the table that the page does not ask for.
    std::set<std::string_view> uncalled;
    for (std::string_view name : table) {
        if (!called.contains(std::string(name))) uncalled.insert(name);
    }
    EXPECT_EQ(uncalled, (std::set<std::string_view>{"system_get_platform"}));
}

TEST(PageCommands, EveryServiceThePageCallsIsGrantedAndAnswered) {
    namespace page_service = application::handle::page_service;
    const auto called = page_service_names();
    ASSERT_GE(called.size(), 5u);

    std::set<std::string_view> window(page_service::kWindowServices.begin(), page_service::kWindowServices.end());
    std::set<std::string_view> application(page_service::kApplicationServices.begin(),
                                           page_service::kApplicationServices.end());
    const auto& permissions = application::handle::app_config::default_permissions();
    application::handle::AppHandle app;
    const auto updater_handler = updater::service_handler(app);
    for (const auto& [name, file] : called) {
        const bool by_window = window.contains(name);
        const bool by_application = application.contains(name);
        EXPECT_NE(by_window, by_application) << file << " calls " << name << ", which neither end answers (or both do)";
        const auto dot = name.find('.');
        ASSERT_NE(dot, std::string::npos) << file << " calls " << name;
        EXPECT_TRUE(permissions.allows("main", name.substr(0, dot), name.substr(dot + 1)))
            << file << " calls " << name << ", which the window's permission set does not grant";
        // The application's handler takes its own services and leaves the others
        // to the shell's "not found".
        EXPECT_EQ(updater_handler(name, common::json::Json::object(), [](auto) {}), by_application) << name;
    }

    // The reverse: a service the page stops calling shows here. The one-step
    // download and install is served but the page downloads and installs apart.
    std::set<std::string_view> uncalled;
    for (std::string_view name : window) {
        if (!called.contains(std::string(name))) uncalled.insert(name);
    }
    for (std::string_view name : application) {
        if (!called.contains(std::string(name))) uncalled.insert(name);
    }
    EXPECT_EQ(uncalled, (std::set<std::string_view>{page_service::kUpdaterDownloadAndInstall}));
}

}  // namespace
}  // namespace halvix::commands
