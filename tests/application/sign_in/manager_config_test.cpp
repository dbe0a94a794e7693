/*
 * Tests the sign-in manager configuration: reading managed settings from property-list files under
 * a temporary system root, turning manager URLs into one canonical https form, choosing the
 * manager URL and organisation code from managed, URL and remembered sources, splitting a manager
 * URL into API base and endpoints, and building a device name. ManagedSettingsTest points the
 * system root at a temp dir and sets USER to alice, so each test writes per-user and machine files
 * there and then calls read_managed_settings or managed_settings_paths. The other tests drive pure
 * functions through tables of input and expected output, with SCOPED_TRACE naming the row that
 * failed. DeviceNameSources sets up its own scoped root so it can write etc/machine-info.
 */
#include "application/sign_in/manager_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "application/handle/app_config/config.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"
#include "support/drop_privileges.hpp"
#include "support/plist_bytes.hpp"
#include "support/scoped_temp_dir.hpp"

namespace mc = halvix::application::sign_in::manager_config;
namespace paths = halvix::platform::paths;
namespace fs = std::filesystem;
using halvix::test_support::ScopedEnv;
using halvix::test_support::ScopedTempDir;

namespace {

using Owned = halvix::test::OwnedPlist;
using Form = halvix::test::PlistForm;

// Turns a node into XML or binary bytes as a plain string, so a case can store those bytes, cut
// them short or write them as they are.
std::string serialise(plist_t node, Form form) { return halvix::test::plist_bytes(node, form); }

// A nullopt argument leaves its key out entirely rather than storing an empty string, which is how
// a test builds a dictionary that has neither key.
Owned settings_dict(const std::optional<std::string>& manager_url, const std::optional<std::string>& code) {
    Owned dict(plist_new_dict());
    if (manager_url) plist_dict_set_item(dict.get(), "managerUrl", plist_new_string(manager_url->c_str()));
    if (code) plist_dict_set_item(dict.get(), "organizationCode", plist_new_string(code->c_str()));
    return dict;
}

// The same file name is looked up both in the machine folder and in the per-user folder below it.
const std::string kFileName = "cloud.halvix.desktop.v2.plist";

// root_ is declared before root_guard_, so the temp dir exists before the guard takes its path and
// is removed only after the guard and user_ are destroyed.
class ManagedSettingsTest : public ::testing::Test {
protected:
    // With USER set to alice, the per-user candidate is Library/Managed
    // Preferences/alice/<kFileName> under the temp root.
    ManagedSettingsTest() : root_guard_(root_.path()), user_("USER", "alice") {}

    // These paths match the system_path values that the path tests compare against, because
    // root_guard_ maps the system root onto root_.
    [[nodiscard]] fs::path machine_file() const { return root_ / "Library/Managed Preferences" / kFileName; }
    [[nodiscard]] fs::path user_file(const std::string& user = "alice") const {
        return root_ / "Library/Managed Preferences" / user / kFileName;
    }

    // Parent folders are created first so that any nested user path can be written; the bytes go
    // out in binary mode and replace any earlier file, so empty and truncated cases reach the disk
    // exactly as given.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    static void write(const fs::path& path, plist_t node, Form form) { write(path, serialise(node, form)); }

    ScopedTempDir root_;
    paths::ScopedSystemRoot root_guard_;
    ScopedEnv user_;
};

// A URL result: the URL when `ok`, else the error text.
void expect_url_result(const std::expected<std::string, std::string>& result, const std::string& expected, bool ok) {
    // An ASSERT inside this helper returns only from the helper; the streamed text shows the error
    // when a URL was expected and the unexpected URL when an error was expected.
    if (ok) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, expected);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), expected);
    }
}

}  // namespace

// Each pass writes the machine file in the opposite form to the user file, so both parsers are
// used in both roles; the files are overwritten on the next pass.
TEST_F(ManagedSettingsTest, PerUserFileComesFirstInEitherForm) {
    for (const Form form : {Form::xml, Form::binary}) {
        SCOPED_TRACE(form == Form::xml ? "xml" : "binary");
        write(user_file(), settings_dict("https://user.example/t/acme", "acme").get(), form);
        write(machine_file(), settings_dict("https://machine.example", "other").get(),
              form == Form::xml ? Form::binary : Form::xml);
        // The per-user file wins even though the machine file holds a valid dictionary.
        EXPECT_EQ(mc::read_managed_settings(), (mc::ManagedSettings{"https://user.example/t/acme", "acme"}));

        fs::remove(user_file());
        // Once the user file is gone, the machine file supplies both values.
        EXPECT_EQ(mc::read_managed_settings(), (mc::ManagedSettings{"https://machine.example", "other"}));
    }
}

// A readable per-user dictionary with no keys still ends the search: the machine file's values are
// not merged in, so the result is empty settings.
TEST_F(ManagedSettingsTest, FirstDictionaryDecidesEvenWithoutKeys) {
    write(user_file(), settings_dict(std::nullopt, std::nullopt).get(), Form::binary);
    write(machine_file(), settings_dict("https://machine.example", "acme").get(), Form::xml);
    EXPECT_EQ(mc::read_managed_settings(), mc::ManagedSettings{});
}

// A per-user file that cannot be used as a dictionary is skipped and the machine file is used in
// its place.
TEST_F(ManagedSettingsTest, UnusableCandidatesFallThrough) {
    write(machine_file(), settings_dict("https://machine.example", "acme").get(), Form::xml);
    const mc::ManagedSettings machine{"https://machine.example", "acme"};

    const Owned array(plist_new_array());
    plist_array_append_item(array.get(), plist_new_string("https://user.example"));
    const Owned text(plist_new_string("https://user.example"));
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"array root", serialise(array.get(), Form::binary)},
        {"string root", serialise(text.get(), Form::xml)},
        {"garbage", "not { a property list"},
        {"truncated binary", serialise(settings_dict("https://user.example", "x").get(), Form::binary).substr(0, 20)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same user file, so only one bad candidate exists at a time.
        write(user_file(), c.bytes);
        EXPECT_EQ(mc::read_managed_settings(), machine);
    }

    fs::remove(user_file());
    fs::create_directories(user_file());  // a folder in the file's place
    EXPECT_EQ(mc::read_managed_settings(), machine);

    // With both candidates unusable or absent, the result is empty settings rather than an error.
    fs::remove(machine_file());
    EXPECT_EQ(mc::read_managed_settings(), mc::ManagedSettings{});
}

// Values are read only when they are plist strings, are kept exactly as written, and keys are
// matched with exact case.
TEST_F(ManagedSettingsTest, ValuesAreTakenRawAndOnlyAsStrings) {
    Owned dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "managerUrl", plist_new_uint(42));
    plist_t nested = plist_new_dict();
    plist_dict_set_item(nested, "code", plist_new_string("acme"));
    plist_dict_set_item(dict.get(), "organizationCode", nested);
    write(user_file(), dict.get(), Form::binary);
    // Both keys are present, but an integer and a nested dictionary are not turned into text, so
    // neither field is set.
    EXPECT_EQ(mc::read_managed_settings(), mc::ManagedSettings{});

    // Whitespace and letter case survive reading; trimming and lowercasing are left to
    // resolve_manager_url and resolve_organization_code.
    write(user_file(), settings_dict("  https://M.example/ ", " ACME ").get(), Form::xml);
    EXPECT_EQ(mc::read_managed_settings(), (mc::ManagedSettings{"  https://M.example/ ", " ACME "}));

    Owned other_case(plist_new_dict());
    // "ManagerURL" differs from "managerUrl" only in case and is ignored.
    plist_dict_set_item(other_case.get(), "ManagerURL", plist_new_string("https://m.example"));
    write(user_file(), other_case.get(), Form::xml);
    EXPECT_EQ(mc::read_managed_settings(), mc::ManagedSettings{});

    // The old text form is read as well.
    write(user_file(), "{ managerUrl = \"https://text.example\"; organizationCode = acme; }");
    // The unquoted acme value is accepted as a string in the text form.
    EXPECT_EQ(mc::read_managed_settings(), (mc::ManagedSettings{"https://text.example", "acme"}));
}

// A USER value that is not a plain single folder name must not produce a per-user path, so only
// the machine file is a candidate.
TEST_F(ManagedSettingsTest, UserNameThatWouldNameAnotherFolderIsNotUsed) {
    write(machine_file(), settings_dict("https://machine.example", std::nullopt).get(), Form::xml);
    // Where each USER value would lead, a file that must not be read.
    write(root_ / "Library" / kFileName, settings_dict("https://parent.example", std::nullopt).get(), Form::xml);
    // The "a/b" folder lets the test detect a USER value being used as a nested path.
    write(user_file("a/b"), settings_dict("https://nested.example", std::nullopt).get(), Form::xml);

    // ".." would reach the parent file, "a/b" the nested one, and "", "." and "../Managed
    // Preferences" would point back at the machine folder itself; each must give just the machine
    // path.
    for (const char* user : {"..", ".", "", "a/b", "../Managed Preferences", "/"}) {
        SCOPED_TRACE(user);
        const ScopedEnv env("USER", std::string(user));
        EXPECT_EQ(mc::managed_settings_paths(),
                  std::vector<fs::path>{paths::system_path("/Library/Managed Preferences/" + kFileName)});
        EXPECT_EQ(mc::read_managed_settings().manager_url, "https://machine.example");
    }

    {
        const ScopedEnv env("USER", std::string("\xFF\xFE"));  // not UTF-8
        EXPECT_EQ(mc::managed_settings_paths().size(), 1U);
    }
    {
        // USER is unset while a valid per-user file exists, and that file must still be ignored.
        const ScopedEnv env("USER", std::nullopt);
        write(user_file(), settings_dict("https://user.example", std::nullopt).get(), Form::xml);
        EXPECT_EQ(mc::managed_settings_paths().size(), 1U);
        EXPECT_EQ(mc::read_managed_settings().manager_url, "https://machine.example");
    }
    // Once the scoped values end, USER is expected to be alice again, and the per-user path is
    // listed before the machine path, which gives the lookup order.
    EXPECT_EQ(mc::managed_settings_paths(),
              (std::vector<fs::path>{paths::system_path("/Library/Managed Preferences/alice/" + kFileName),
                                     paths::system_path("/Library/Managed Preferences/" + kFileName)}));
    EXPECT_EQ(mc::read_managed_settings().manager_url, "https://user.example");
}

// Switching to the nobody user needs root, so without it the test is skipped instead of failing.
TEST_F(ManagedSettingsTest, UnreadablePerUserFileIsSkipped) {
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    write(user_file(), settings_dict("https://user.example", std::nullopt).get(), Form::xml);
    write(machine_file(), settings_dict("https://machine.example", std::nullopt).get(), Form::xml);
    // The loop climbs from the machine folder up to and including the temp root, giving others
    // read and search rights so that nobody can reach the machine file.
    for (fs::path p = machine_file().parent_path(); p != root_.path().parent_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // Others may pass through the alice folder but not list it; with the user file readable only
    // by its owner, nobody finds the path but cannot open it.
    fs::permissions(user_file().parent_path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(machine_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::permissions(user_file(), fs::perms::owner_read | fs::perms::owner_write);

    // The lambda runs as nobody and returns 0 only when read_managed_settings skipped the
    // unreadable user file and fell back to the machine URL.
    const int status = halvix::test::run_as_user(halvix::test::kNobodyUid, halvix::test::kNobodyGid, [] {
        return mc::read_managed_settings().manager_url == std::optional<std::string>("https://machine.example") ? 0
                                                                                                               : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(ManagerConfigTest, NormalizeHttpUrl) {
    struct Case {
        std::string input;
        std::string expected;  // the URL, or the error text
        bool ok;
    };
    // Error texts are compared with the exported constants, so rewording a message does not break
    // the table.
    const std::string invalid(mc::kInvalidManagerUrl);
    const std::string not_https(mc::kManagerUrlNotHttps);
    const std::vector<Case> cases = {
        {"https://manager.example", "https://manager.example", true},
        {"  https://Manager.EXAMPLE/  ", "https://manager.example", true},
        {"\n\thttps://m.example/t/acme/\u3000", "https://m.example/t/acme", true},
        {"HTTPS://M.EXAMPLE:443/", "https://m.example", true},
        {"https://m.example:8443/", "https://m.example:8443", true},
        {"https://m.example/t/acme?x=1#frag", "https://m.example/t/acme", true},
        {"https://m.example/t/acme/?", "https://m.example/t/acme", true},
        {"https://m.example///", "https://m.example", true},
        {"https://m.example/a b/", "https://m.example/a%20b", true},
        {"https://user:pw@m.example/", "https://user:pw@m.example", true},
        {"https://m.example/./t/../t/acme", "https://m.example/t/acme", true},
        {"http://m.example", not_https, false},
        {"ftp://m.example/", not_https, false},
        {"mailto:admin@m.example", not_https, false},
        {"file:///etc/passwd", not_https, false},
        {"m.example", invalid, false},
        {"/t/acme", invalid, false},
        {"", invalid, false},
        {"   ", invalid, false},
        {"https://", invalid, false},
        {"https://exa mple.com", invalid, false},
        {"https://m.example:99999", invalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = mc::normalize_http_url(c.input);
        expect_url_result(result, c.expected, c.ok);
    }
}

// A non-blank managed URL decides on its own, even when it is invalid; only a managed value that
// is absent or blank lets the remembered URL be used, and both blank gives the missing error.
TEST(ManagerConfigTest, ResolveManagerUrl) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt managed;
        Opt remembered;
        std::string expected;  // the URL, or the error text
        bool ok;
    };
    const std::string invalid(mc::kInvalidManagerUrl);
    const std::string not_https(mc::kManagerUrlNotHttps);
    const std::string missing(mc::kManagerUrlMissing);
    const std::vector<Case> cases = {
        {"https://m.example/", std::nullopt, "https://m.example", true},
        {" https://M.example/t/acme?x#y ", "https://r.example", "https://m.example/t/acme", true},
        {"http://m.example", "https://r.example", not_https, false},  // the remembered URL is not consulted
        {"not a url", "https://r.example", invalid, false},
        {"   ", "https://r.example/", "https://r.example", true},
        {"", " https://R.example:443/?q ", "https://r.example", true},
        {std::nullopt, "https://r.example:8443/t/acme/", "https://r.example:8443/t/acme", true},
        {std::nullopt, "http://r.example", not_https, false},
        {std::nullopt, "r.example", invalid, false},
        {std::nullopt, "", missing, false},
        {"\t", "  \n", missing, false},
        {std::nullopt, std::nullopt, missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.managed.value_or("<none>") + " | " + c.remembered.value_or("<none>"));
        // The organisation code plays no part in URL resolution, so it is left empty.
        const auto result = mc::resolve_manager_url(mc::ManagedSettings{c.managed, std::nullopt}, c.remembered);
        expect_url_result(result, c.expected, c.ok);
    }
}

// The code comes from the first source that applies: the non-blank managed code, then the segment
// after the first "t" in the manager URL's path, then the remembered code; each is trimmed and
// must be lowercase letters, digits and inner hyphens, at most 50 long.
TEST(ManagerConfigTest, ResolveOrganizationCode) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt managed;
        std::string manager_url;
        Opt remembered;
        Opt expected;
    };
    // 50 and 51 characters sit on either side of the length limit.
    const std::string code50(50, 'a');
    const std::string code51(51, 'a');
    const std::vector<Case> cases = {
        // The managed code decides when it is not blank.
        {" acme ", "https://m.example/t/other", "rem", "acme"},
        {"ACME", "https://m.example/t/other", "rem", std::nullopt},
        {"-acme", "https://m.example/t/other", "rem", std::nullopt},
        {"   ", "https://m.example/t/acme", "rem", "acme"},
        // Then the segment after the first "t" of the manager URL's path.
        {std::nullopt, "https://m.example/t/acme", "rem", "acme"},
        {std::nullopt, "https://m.example/org/t/acme/more", "rem", "acme"},
        {std::nullopt, "https://m.example/t/acme?x=1#y", std::nullopt, "acme"},
        {std::nullopt, "https://m.example/t/t/acme", std::nullopt, "t"},
        {std::nullopt, "https://m.example/t/", "rem", std::nullopt},  // empty segment: no fallback
        {std::nullopt, "https://m.example/t/Acme", "rem", std::nullopt},
        {std::nullopt, "https://m.example/t/a%41", "rem", std::nullopt},
        {std::nullopt, "https://m.example/t/" + code50, std::nullopt, code50},
        {std::nullopt, "https://m.example/t/" + code51, "rem", std::nullopt},
        // Then the remembered code.
        {std::nullopt, "https://m.example/t", "rem", "rem"},  // "t" with nothing after it
        {std::nullopt, "https://m.example/T/acme", " rem ", "rem"},
        {std::nullopt, "https://m.example", "a-b-9", "a-b-9"},
        {std::nullopt, "not a url", "rem", "rem"},
        {std::nullopt, "mailto:t/acme", "rem", "rem"},
        {std::nullopt, "https://m.example", "acme-", std::nullopt},
        {std::nullopt, "https://m.example", "a_b", std::nullopt},
        {std::nullopt, "https://m.example", code51, std::nullopt},
        {std::nullopt, "https://m.example", "  ", std::nullopt},
        {"", "https://m.example", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.managed.value_or("<none>") + " | " + c.manager_url + " | " + c.remembered.value_or("<none>"));
        EXPECT_EQ(mc::resolve_organization_code(mc::ManagedSettings{std::nullopt, c.managed}, c.manager_url,
                                                c.remembered),
                  c.expected);
    }
}

// api_base removes a final "/t/<code>" pair, and any trailing slashes after it, from the
// normalised path; "/t" alone, "/t/" with nothing after it, an uppercase "T" or any extra segment
// after the code leaves the whole path in place.
TEST(ManagerConfigTest, ManagerApiBase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://m.example/t/acme", "https://m.example"},
        {"https://m.example/t/acme/", "https://m.example"},
        {"https://m.example/t/acme///", "https://m.example"},
        {"https://M.Example:443/t/acme", "https://m.example"},
        {"https://m.example:8443/t/acme", "https://m.example:8443"},
        {"https://m.example/org/t/acme/", "https://m.example/org"},
        {"https://m.example/base/t/acme", "https://m.example/base"},
        {"https://m.example/t/", "https://m.example/t"},
        {"https://m.example/t", "https://m.example/t"},
        {"https://m.example/t/acme/extra", "https://m.example/t/acme/extra"},
        {"https://m.example/T/acme", "https://m.example/T/acme"},
        {"https://M.Example/base/", "https://m.example/base"},
        {"https://M.example:443/x/", "https://m.example/x"},
        {"https://m.example", "https://m.example"},
        {"https://m.example/", "https://m.example"},
        {"https://m.example///", "https://m.example"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        const auto target = mc::parse_manager_target(input);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->api_base(), expected);
    }
}

// parse_manager_target must agree with normalize_http_url and with parsing its own url(), so the
// stored record and the strings it yields cannot drift apart.
TEST(ManagerConfigTest, ManagerTargetTakesTheUrlApartOnce) {
    struct Case {
        std::string input;
        std::string url;
        std::string api_base;
    };
    const std::vector<Case> cases = {
        {"  https://M.Example:443/org/t/acme/?x=1#top ", "https://m.example/org/t/acme", "https://m.example/org"},
        {"https://m.example/t/acme///", "https://m.example/t/acme", "https://m.example"},
        {"https://m.example:8443/t/acme", "https://m.example:8443/t/acme", "https://m.example:8443"},
        {"https://m.example/t/", "https://m.example/t", "https://m.example/t"},
        {"https://m.example/t/acme/extra/", "https://m.example/t/acme/extra", "https://m.example/t/acme/extra"},
        {"https://m.example/T/acme", "https://m.example/T/acme", "https://m.example/T/acme"},
        {"https://user:pw@m.example/a b/t/x", "https://user:pw@m.example/a%20b/t/x", "https://user:pw@m.example/a%20b"},
        {"https://m.example/./t/../t/acme", "https://m.example/t/acme", "https://m.example"},
        {"https://m.example///", "https://m.example", "https://m.example"},
        {"https://m.example//a//", "https://m.example//a", "https://m.example//a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto target = mc::parse_manager_target(c.input);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->url(), c.url);
        EXPECT_EQ(target->api_base(), c.api_base);
        EXPECT_EQ(mc::normalize_http_url(c.input), c.url);
        // The record kept is the one that parsing the normalised URL gives.
        const auto again = halvix::platform::url::parse(target->url());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(target->location().path_segments(), again->path_segments());
        EXPECT_EQ(target->location().href(), again->href());
        // Parsing the target's own url() again gives an equal target, so a target survives being
        // stored as a URL and read back.
        EXPECT_EQ(mc::parse_manager_target(target->url()), *target);
        for (const std::string_view path : {"/api/auth/config", "/auth/desktop/start"}) {
            EXPECT_EQ(target->endpoint(path), c.api_base + std::string(path));
            EXPECT_EQ(target->endpoint_url(path).href(), target->endpoint(path));
        }
    }
    // Refused inputs give the same error text from both functions, so callers see one wording
    // whichever one they use.
    for (const std::string refused : {"http://m.example/t/acme", "m.example", "", "not a url/", "mailto:x@y/"}) {
        const auto target = mc::parse_manager_target(refused);
        const auto normalized = mc::normalize_http_url(refused);
        ASSERT_FALSE(target) << refused;
        ASSERT_FALSE(normalized) << refused;
        EXPECT_EQ(target.error(), normalized.error()) << refused;
    }
}

// keycloak_url returns the normalised form of an https base and nullopt for any value that
// normalize_http_url would refuse.
TEST(ManagerConfigTest, KeycloakUrl) {
    const auto built_in = mc::normalize_http_url(halvix::application::handle::app_config::built_in_identity_provider_base());
    // The built-in base is checked first, so a wrong built-in value fails here with a clear
    // message.
    ASSERT_TRUE(built_in) << "the configured identity-provider base must be an https URL";
    EXPECT_EQ(mc::keycloak_url(halvix::application::handle::app_config::built_in_identity_provider_base()), *built_in);

    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {" https://ID.example.test/ ", "https://id.example.test"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http://id.example.test", std::nullopt},
        {"id.example.test", std::nullopt},
    };
    for (const auto& [base, expected] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(mc::keycloak_url(base), expected);
    }
}

// Control characters are removed rather than replaced, the text is trimmed, cut to 64 characters
// counted after removal, and trimmed again; if nothing is left, the fallback name is used.
TEST(ManagerConfigTest, SanitizeDeviceName) {
    const std::string fallback(mc::kFallbackDeviceName);
    std::string kana64;
    // 64 three-byte sequences make 192 bytes, so the case after this shows that the limit counts
    // characters, not bytes.
    for (int i = 0; i < 64; ++i) kana64 += "\xE3\x81\x82";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Alice's Laptop", "Alice's Laptop"},
        {"  padded \n", "padded"},
        {"tab\there\nline\rend", "tabherelineend"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"del\x7F c1\xC2\x80\xC2\x9F", "del c1"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {kana64 + "\xE3\x81\x84\xE3\x81\x84", kana64},
        {std::string(63, 'a') + " b", std::string(63, 'a')},  // cut to 64, then trimmed
        {std::string(10, '\t') + std::string(60, 'y'), std::string(60, 'y')},  // controls do not count
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
        {"", fallback},
        {" \t\n\xE3\x80\x80", fallback},
        {"\x01\x02\x1F", fallback},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(mc::sanitize_device_name(raw), expected);
    }
}

// The parser trims around the key and the equals sign, handles double quotes, single quotes and
// backslash escapes, lets the last assignment win, and gives nullopt only when no line assigns
// exactly PRETTY_HOSTNAME.
TEST(ManagerConfigTest, MachineInfoPrettyHostname) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"PRETTY_HOSTNAME=\"Alice's Laptop\"\nICON_NAME=computer-laptop\n", "Alice's Laptop"},
        {"PRETTY_HOSTNAME='say \"hi\"'", "say \"hi\""},
        {"PRETTY_HOSTNAME=plain value  \r\n", "plain value"},
        {"PRETTY_HOSTNAME=esc\\ aped\\\\", "esc aped\\"},
        {"PRETTY_HOSTNAME=\"q \\\"x\\\" \\$HOME \\n\"", "q \"x\" $HOME \\n"},
        {"  PRETTY_HOSTNAME = \"spaced\"", "spaced"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second", "second"},
        {"PRETTY_HOSTNAME=", ""},
        {"# PRETTY_HOSTNAME=commented\n; PRETTY_HOSTNAME=also\nICON_NAME=x", std::nullopt},
        {"PRETTY_HOSTNAMEX=no\nXPRETTY_HOSTNAME=no\nPRETTY_HOSTNAME", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mc::machine_info_pretty_hostname(text), expected);
    }
}

// device_name uses the sanitised pretty host name from etc/machine-info when that is not blank,
// and otherwise the sanitised system host name.
TEST(ManagerConfigTest, DeviceNameSources) {
    std::array<char, 256> host{};
    // One byte is held back and the array starts zeroed, so data() stays NUL-terminated even if
    // the name is cut short.
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    const std::string host_name = mc::sanitize_device_name(host.data());

    ScopedTempDir root;
    // The scoped root makes device_name read etc/machine-info from the empty temp dir, so no file
    // exists at first.
    const paths::ScopedSystemRoot guard(root.path());
    EXPECT_EQ(mc::device_name(), host_name);  // no machine-info file

    fs::create_directories(root / "etc");
    const auto write_info = [&](const std::string& text) {
        std::ofstream out(root / "etc/machine-info", std::ios::binary);
        out << text;
    };
    write_info("PRETTY_HOSTNAME=\"Alice\\tLaptop \xE3\x81\x82\"\n");
    // raw_device_name returns the parsed value without sanitising; the \t escape is not one that
    // double quotes unescape, so the backslash stays.
    EXPECT_EQ(mc::raw_device_name(), "Alice\\tLaptop \xE3\x81\x82");
    write_info("PRETTY_HOSTNAME=\"Alice\tLaptop\"\n");
    // A real tab inside the quotes is a control character, so sanitising removes it.
    EXPECT_EQ(mc::device_name(), "AliceLaptop");
    write_info("PRETTY_HOSTNAME=" + std::string(80, 'n') + "\n");
    EXPECT_EQ(mc::device_name(), std::string(64, 'n'));
    write_info("PRETTY_HOSTNAME=\"  \"\n");
    // A pretty name that is all whitespace sanitises to nothing, so the host name is used instead
    // of the fallback text.
    EXPECT_EQ(mc::device_name(), host_name);  // blank: the host name is used
    write_info("ICON_NAME=computer\n");
    EXPECT_EQ(mc::device_name(), host_name);
    EXPECT_FALSE(mc::device_name().empty());
}
