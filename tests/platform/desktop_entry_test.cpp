// Desktop entries: Exec quoting read back by a real consumer of desktop entries
// (GIO's `gio launch`), and the user's mimeapps.list edited in place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/process.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace entry = halvix::platform::desktop_entry;
namespace process = halvix::platform::process;
namespace fs = std::filesystem;
using halvix::test_support::ScopedTempDir;

// A missing file gives an empty string, so the polling loop further down can simply retry.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DesktopEntry, ExecArgumentsQuotedByTheRules) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Quoting is only needed for blanks, double quotes, dollar signs, backticks, backslashes and
    // single quotes, and the last of these needs no escape inside the quotes. Percent signs are
    // doubled whether or not the argument is quoted, and an empty argument becomes "".
    const std::vector<Case> cases{
        {"/opt/Halvix/halvix", "/opt/Halvix/halvix"},
        {"--hidden-startup", "--hidden-startup"},
        {"/opt/My Apps/halvix", "\"/opt/My Apps/halvix\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"$HOME", "\"\\$HOME\""},
        {"a`b`", "\"a\\`b\\`\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"100%", "100%%"},
        {"50% off", "\"50%% off\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(entry::quote_exec_argument(c.argument), c.quoted) << c.argument;

    // The string-value escapes come on top: every backslash doubled.
    EXPECT_EQ(entry::exec_value("/a b/\\x", {"--hidden-startup"}), "\"/a b/\\\\\\\\x\" --hidden-startup");
    // The third argument, a field code, is appended as it stands, after one blank.
    EXPECT_EQ(entry::exec_value("/opt/h", {}, "%u"), "/opt/h %u");
}

// The program's folder has blanks, quotes, a dollar sign and a backslash; GIO
// reads the entry and starts the program with the arguments. (A percent sign in
// the program's own path is written "%%" as the rules say, but GIO looks the
// program up before it undoes that, so it is left out here.)
TEST(DesktopEntry, GioLaunchesThroughTheQuotedExecLine) {
    if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    ScopedTempDir tmp;
    // The folder name has a blank, double quotes, a dollar sign, a single quote and a backslash,
    // so every escape from the table above is exercised.
    const fs::path folder = tmp / "My \"Apps\" $HOME it's \\ x";
    fs::create_directories(folder);
    const fs::path program = folder / "halvix";
    const fs::path out = tmp / "argv";
    {
        std::ofstream script(program);
        // The script writes $0 and then each argument on its own line in brackets, so blanks and
        // lost arguments show up in the output file.
        script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" << out.string() << "'\n";
    }
    fs::permissions(program, fs::perms(0755));

    const fs::path desktop = tmp / "t.desktop";
    // The last argument carries a percent sign, which the entry writes as "%%" and the program
    // must receive as a single "%".
    std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nName=T\nExec="
                           << entry::exec_value(program, {"--hidden-startup", "two words", "50%"}) << "\n";

    process::SpawnOptions gio;
    gio.executable = "/usr/bin/gio";
    gio.args = {"launch", desktop.string()};
    gio.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    // run waits up to 30 seconds for gio itself; the started program may still be running after
    // gio returns.
    auto ran = process::run(gio, std::chrono::seconds(30));
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
    // Polls up to 500 times at 10 ms, about 5 seconds, until the script's output contains its last
    // argument.
    for (int i = 0; i < 500 && read_file(out).find("two words") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // $0 must be the unescaped program path exactly, which proves that every escape was undone.
    EXPECT_EQ(read_file(out), "[" + program.string() + "]\n[--hidden-startup]\n[two words]\n[50%]\n");
}

TEST(DesktopEntry, DefaultApplicationSetInPlace) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string line = "x-scheme-handler/halvix-v2=cloud.halvix.desktop.v2.desktop";
    // In order: no file at all; only other sections, where a new section follows after a blank
    // line; the section already exists, where the line is added at its end before the blank line;
    // the key is present with another value, where it is replaced in place and the comment line
    // kept; and the line already present, where the file stays as it was.
    const std::vector<Case> cases{
        {"", "[Default Applications]\n" + line + "\n"},
        {"[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + line + "\n"},
        {"[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na=b\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + line + "\n\n[Added Associations]\na=b\n"},
        {"# mine\n[Default Applications]\nx-scheme-handler/halvix-v2=old.desktop\ntext/html=f.desktop\n",
         "# mine\n[Default Applications]\n" + line + "\ntext/html=f.desktop\n"},
        {"[Default Applications]\n" + line + "\n", "[Default Applications]\n" + line + "\n"},
    };
    for (const auto& c : cases) {
        ScopedTempDir tmp;
        const fs::path file = tmp / "config" / "mimeapps.list";
        // For the empty case neither the file nor its config folder exists, so
        // set_default_application must create both.
        if (!c.before.empty()) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.before;
        }
        ASSERT_TRUE(entry::set_default_application(file, "x-scheme-handler/halvix-v2",
                                                   "cloud.halvix.desktop.v2.desktop")
                        .has_value());
        EXPECT_EQ(read_file(file), c.after) << c.before;
    }
}

TEST(DesktopEntry, WrittenOnlyWhenChanged) {
    ScopedTempDir tmp;
    const fs::path file = tmp / "applications" / "x.desktop";
    ASSERT_TRUE(entry::write_if_changed(file, "one\n").has_value());
    // A new entry gets mode 0644.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
    const auto written = fs::last_write_time(file);
    // The pause makes a rewrite show up as a later modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(entry::write_if_changed(file, "one\n").has_value());
    EXPECT_EQ(fs::last_write_time(file), written);
    ASSERT_TRUE(entry::write_if_changed(file, "two\n").has_value());
    EXPECT_EQ(read_file(file), "two\n");
    ASSERT_TRUE(entry::remove(file).has_value());
    // A second remove of a file that is already gone still succeeds.
    ASSERT_TRUE(entry::remove(file).has_value());
}

}  // namespace
