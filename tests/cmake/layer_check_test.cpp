// The include check that every layer's build runs (cmake/check_layers.cmake),
// run on a planted tree of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvix::test_support::run_program;
using halvix::test_support::ScopedTempDir;

// A file to write into the planted tree: its path relative to the tree's root and its exact
// contents.
struct Planted {
    std::string path;  // below the tree's root
    std::string text;
};

// What one run of the check script gave: its exit code (-1 until a run fills it) and stdout
// followed by stderr in one string, so a test can search both at once.
struct Check {
    int exit_code = -1;
    std::string output;
};

// Plants the files and checks `layer` of that tree.
Check check(const std::vector<Planted>& files, const std::string& layer, const std::vector<std::string>& options = {}) {
    // Each call plants into a temporary root of its own, so a case sees only the files it passes
    // in.
    ScopedTempDir root("halvix-layers-");
    for (const auto& file : files) {
        // Creates the parent folders first so that nested paths such as src/common/sub/b.cpp can
        // be written; for a file at the root, like allow.txt, the parent is the root itself.
        fs::create_directories((root / file.path).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before cmake reads the file.
        std::ofstream(root / file.path) << file.text;
    }
    // ROOT, LAYER and STAMP reach the script as -D definitions; STAMP points into the tree, so the
    // file it names can be looked for afterwards.
    std::vector<std::string> args = {"-DROOT=" + root.path().string(), "-DLAYER=" + layer,
                                     "-DSTAMP=" + (root / "stamp").string()};
    // An ALLOW_LIST option names a file inside the tree: the text after the 13 characters of
    // "-DALLOW_LIST=" is joined to the root, so "-DALLOW_LIST=allow.txt" becomes the planted
    // allow.txt. Every other option is passed through unchanged.
    for (const auto& option : options) {
        args.push_back(option.starts_with("-DALLOW_LIST=") ? "-DALLOW_LIST=" + (root / option.substr(13)).string()
                                                           : option);
    }
    // In script mode cmake takes the -D definitions only before -P, so -P and the script's path
    // are appended last.
    args.push_back("-P");
    args.push_back(std::string(HALVIX_SOURCE_DIR) + "/cmake/check_layers.cmake");
    // Runs the cmake executable and the check_layers.cmake script of the source tree, both fixed
    // at build time, on the planted root.
    const auto result = run_program(HALVIX_CMAKE_COMMAND, args);
    // The stamp is checked on every call, for passing and failing runs alike, so a pass and a
    // written stamp always go together.
    const bool stamped = fs::exists(root / "stamp");
    EXPECT_EQ(stamped, result.exit_code == 0) << "the stamp is written exactly when the check passes";
    return {result.exit_code, result.stdout_text + result.stderr_text};
}

// Each case plants a single file, checks its layer and expects three things: a nonzero exit, the
// exact file:line message, and the summary naming src/<layer>. The cases cover upward includes,
// GTK outside the shell, system headers outside platform and infrastructure, paths that leave
// their folder, and the handle's subfolder rule.
TEST(LayerCheck, IncludesThatRunUpALayerAreRefusedWithFileAndLine) {
    struct Case {
        Planted file;
        std::string layer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"src/common/text.hpp", "#pragma once\n// A helper.\n#include \"application/handle/app_handle.hpp\"\n"},
         "common",
         "src/common/text.hpp:3: error: common may not include application/handle/app_handle.hpp: a layer uses only "
         "itself and those below it (common < domain < platform < infrastructure < application < commands < lib)"},
        {{"src/domain/record.hpp", "#pragma once\n#include \"platform/url.hpp\"\n"}, "domain",
         "src/domain/record.hpp:2: error: domain may not include platform/url.hpp"},
        {{"src/platform/files.cpp", "#include \"platform/files.hpp\"\n\n#include \"infrastructure/logging.hpp\"\n"},
         "platform", "src/platform/files.cpp:3: error: platform may not include infrastructure/logging.hpp"},
        {{"src/infrastructure/store.cpp", "#include <application/sign_in/profile.hpp>\n"}, "infrastructure",
         "src/infrastructure/store.cpp:1: error: infrastructure may not include application/sign_in/profile.hpp"},
        {{"src/application/startup.cpp", "#include <string>\n\n#  include \"commands/dispatcher.hpp\"\n"},
         "application", "src/application/startup.cpp:3: error: application may not include commands/dispatcher.hpp"},
        {{"src/commands/tray.cpp", "#include \"lib/startup.hpp\"\n"}, "commands",
         "src/commands/tray.cpp:1: error: commands may not include lib/startup.hpp"},
        {{"src/application/window.cpp", "#include \"shell/core.hpp\"\n"}, "application",
         "src/application/window.cpp:1: error: application may not include shell/core.hpp"},
        {{"src/shell/tray.cpp", "#include <gtk/gtk.h>\n#include \"commands/tray.hpp\"\n"}, "shell",
         "src/shell/tray.cpp:2: error: the window shell may not include commands/tray.hpp"},
        {{"src/main.cpp", "#include \"lib/startup.hpp\"\n#include \"shell/core.hpp\"\n"}, "main",
         "src/main.cpp:2: error: src/main.cpp may not include shell/core.hpp"},
        {{"src/platform/window.cpp", "#include <gtk/gtk.h>\n"}, "platform",
         "src/platform/window.cpp:1: error: <gtk/gtk.h> outside src/shell: only the window shell uses GTK and WebKit"},
        {{"src/application/file.cpp", "#include <string>\n#include <unistd.h>\n"}, "application",
         "src/application/file.cpp:2: error: <unistd.h> in application: operating-system and C-library calls "
         "belong in src/platform (or src/infrastructure) behind an interface"},
        {{"src/common/digest.cpp", "#include <openssl/evp.h>\n"}, "common",
         "src/common/digest.cpp:1: error: <openssl/evp.h> in common"},
        {{"src/lib/run.cpp", "#include <csignal>\n"}, "lib", "src/lib/run.cpp:1: error: <csignal> in lib"},
        {{"src/domain/row.hpp", "#include <sqlite3.h>\n"}, "domain", "src/domain/row.hpp:1: error: <sqlite3.h> in domain"},
        {{"src/commands/dir.cpp", "#include <sys/stat.h>\n"}, "commands",
         "src/commands/dir.cpp:1: error: <sys/stat.h> in commands"},
        // Paths that climb out of the including file's folder, or name an absolute
        // path, would slip past the rules above.
        {{"src/application/profile.cpp", "#include <string>\n#include \"../lib/startup.hpp\"\n"}, "application",
         "src/application/profile.cpp:2: error: ../lib/startup.hpp leaves the folder of the including file: name a "
         "header of another folder by its path below src/"},
        {{"src/platform/sub/files.cpp", "#include \"detail/../../paths.hpp\"\n"}, "platform",
         "src/platform/sub/files.cpp:1: error: detail/../../paths.hpp leaves the folder of the including file"},
        {{"src/domain/row.hpp", "#include </work/src/lib/startup.hpp>\n"}, "domain",
         "src/domain/row.hpp:1: error: /work/src/lib/startup.hpp leaves the folder of the including file"},
        {{"src/common/text.hpp", "#include \"common/../application/app_handle.hpp\"\n"}, "common",
         "src/common/text.hpp:1: error: common may not include common/../application/app_handle.hpp"},
        // The application's handle uses no other folder of the application.
        {{"src/application/handle/app_handle.cpp",
          "#include \"application/handle/app_handle.hpp\"\n#include \"application/sign_in/connect_link.hpp\"\n"},
         "application",
         "src/application/handle/app_handle.cpp:2: error: application/handle may not include "
         "application/sign_in/connect_link.hpp: from application/ it uses only application/handle/"},
        {{"src/application/handle/tasks/pool.hpp", "#include <application/sign_in/profile.hpp>\n"}, "application",
         "src/application/handle/tasks/pool.hpp:1: error: application/handle may not include application/sign_in/profile.hpp"},
    };
    for (const auto& c : cases) {
        // Labels each failure with the planted path, because many cases share the same shape of
        // message.
        SCOPED_TRACE(c.file.path);
        const auto result = check({c.file}, c.layer);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        // Besides the single error, every failing run must print the summary line for the layer
        // that was asked for.
        EXPECT_NE(result.output.find("break the layer rules in src/" + c.layer), std::string::npos) << result.output;
    }
}

// Same-layer and lower-layer includes, sibling headers named without a folder, system headers in
// the layers that may use them, and includes that are commented out must all pass.
TEST(LayerCheck, IncludesWithinTheRulesPass) {
    struct Case {
        Planted file;
        std::string layer;
    };
    const std::vector<Case> cases = {
        {{"src/infrastructure/store.cpp",
          "#include \"infrastructure/store.hpp\"\n#include \"platform/url.hpp\"\n#include \"domain/mcp.hpp\"\n"
          "#include \"common/json.hpp\"\n#include <sqlite3.h>\n#include <fcntl.h>\n#include \"local.hpp\"\n"},
         "infrastructure"},
        {{"src/lib/startup.cpp", "#include \"commands/dispatcher.hpp\"\n#include \"application/handle/app_handle.hpp\"\n"},
         "lib"},
        {{"src/platform/files.cpp", "#include <unistd.h>\n#include <openssl/evp.h>\n#include <gio/gio.h>\n"},
         "platform"},
        {{"src/shell/window.cpp",
          "#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include \"application/handle/window_shell.hpp\"\n"},
         "shell"},
        {{"src/main.cpp", "#include \"lib/startup.hpp\"\n#include \"platform/process.hpp\"\n"}, "main"},
        // The handle uses the layers below and itself; the rest of the application uses the handle.
        {{"src/application/handle/app_handle.cpp",
          "#include \"application/handle/app_handle.hpp\"\n#include \"infrastructure/logging.hpp\"\n"
          "#include \"platform/paths.hpp\"\n#include \"domain/mcp.hpp\"\n#include \"common/json.hpp\"\n"
          "#include \"window_shell.hpp\"\n"},
         "application"},
        {{"src/application/sign_in/connect_link.cpp",
          "#include \"application/handle/app_handle.hpp\"\n#include \"application/sign_in/profile.hpp\"\n"},
         "application"},
        // A ".." that stays inside the file's folder is checked as the path it comes to.
        {{"src/platform/files.cpp", "#include \"detail/../files.hpp\"\n#include \"./paths.hpp\"\n"}, "platform"},
        // Commented-out includes and includes of the standard library are not looked at.
        {{"src/common/text.cpp", "// #include \"application/handle/app_handle.hpp\"\n#include <string>\n#include <cstdio>\n"},
         "common"},
    };
    // A pass means exit code 0 and no "error" anywhere in stdout or stderr, so not even a warning
    // may use that word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.path);
        const auto result = check({c.file}, c.layer);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output.find("error"), std::string::npos) << result.output;
    }
}

// The allow-list is planted as allow.txt at the tree's root. It holds a full comment line and a
// path followed by a trailing comment, so both comment forms must be skipped when the list is
// read.
TEST(LayerCheck, SystemHeaderRuleCanBeTurnedOffOrAllowedPerFile) {
    const Planted file{"src/application/tool_config/backup.cpp", "#include <fcntl.h>\n#include <unistd.h>\n"};
    const Planted list{"allow.txt", "# still to move\nsrc/application/tool_config/backup.cpp  # descriptors\n"};

    // Run three ways: by default the two system headers are refused; with SYSTEM_HEADERS=OFF the
    // rule is not applied; with the file on the allow-list it is let through.
    EXPECT_NE(check({file}, "application").exit_code, 0);
    EXPECT_EQ(check({file}, "application", {"-DSYSTEM_HEADERS=OFF"}).exit_code, 0);
    EXPECT_EQ(check({file, list}, "application", {"-DALLOW_LIST=allow.txt"}).exit_code, 0);

    // The allow-list lets through system headers only, never an upward include.
    const Planted upward{"src/application/tool_config/backup.cpp", "#include <unistd.h>\n#include \"lib/startup.hpp\"\n"};
    const auto refused = check({upward, list}, "application", {"-DALLOW_LIST=allow.txt"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.output.find("backup.cpp:2: error: application may not include lib/startup.hpp"), std::string::npos)
        << refused.output;

    // A file on the list that no longer needs it is named, without failing.
    const Planted clean{"src/application/tool_config/backup.cpp", "#include <string>\n"};
    // The listed file now includes only <string>: the run still passes, but it prints a note
    // naming the entry that is no longer needed.
    const auto noted = check({clean, list}, "application", {"-DALLOW_LIST=allow.txt"});
    EXPECT_EQ(noted.exit_code, 0) << noted.output;
    EXPECT_NE(noted.output.find("src/application/tool_config/backup.cpp: note: on the allow-list"), std::string::npos)
        << noted.output;
}

// Two files under src/common break the rules, one of them in a subfolder. A platform file with an
// upward include of its own sits outside the layer being checked.
TEST(LayerCheck, EveryRefusedIncludeOfALayerIsListed) {
    const auto result = check({{"src/common/a.hpp", "#include \"platform/url.hpp\"\n"},
                               {"src/common/sub/b.cpp", "#include <string>\n#include \"infrastructure/logging.hpp\"\n"},
                               {"src/platform/url.hpp", "#include \"application/x.hpp\"\n"}},
                              "common");
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.output.find("src/common/a.hpp:1: error"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("src/common/sub/b.cpp:2: error"), std::string::npos) << result.output;
    // The platform file would be refused if it were checked, so if its path shows up at all, files
    // outside src/common were scanned.
    EXPECT_EQ(result.output.find("src/platform/url.hpp"), std::string::npos) << "only the layer asked for is checked";
    // The count in the summary covers every refused include of the layer, here the two found in
    // common.
    EXPECT_NE(result.output.find("2 include(s) break the layer rules in src/common"), std::string::npos) << result.output;
}

}  // namespace
