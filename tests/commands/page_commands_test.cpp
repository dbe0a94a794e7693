// The panel page and the command table agree: every command the page's
// scripts call by name is one the dispatcher handles, and the table holds no
// command that the page does not call but the one it is known not to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/dispatcher.hpp"

namespace halvix::commands {
namespace {

namespace fs = std::filesystem;

// The names the page's scripts pass to the bridge's invoke, directly or through
// a local helper called `call` or `invoke`, with the file each came from.
std::map<std::string, std::string> page_command_names() {
    // invoke("name"  bridge.invoke("name"  call("name"  (any quote; spaces allowed)
    const std::regex call_by_name(R"((?:^|[^\w$.]|bridge\.)(?:invoke|call)\(\s*["'`]([^"'`]+)["'`])");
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

}  // namespace
}  // namespace halvix::commands
