/*
 * Helpers that let the desktop-application tests observe processes through /proc and point the
 * system certificate bundle at a test authority. process_entry reads one process's parent and
 * start time from its stat file, and descendants builds on it by listing all of /proc and walking
 * down from a root. still_there compares start times, so a reused id is not mistaken for the same
 * process. command_line gives the arguments as one searchable string.
 */
#include "shell/desktop_application.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace halvix::test_shell {

namespace {
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

bool trust_test_authority(const fs::path& ca_file, const fs::path& folder) {
    // The check short-circuits, so a caller that is not root, or whose unshare fails, gets false
    // before any mount is touched.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    // Making every mount private stops the bind mount below from spreading back to the machine's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const fs::path bundle = folder / "ca-certificates.crt";
    // The temporary stream is flushed and closed at the end of this statement, so the bundle is
    // complete before it is mounted.
    std::ofstream(bundle, std::ios::binary) << read_file(ca_file);
    return ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    // The search resumes after the whole match, so overlaps count once: "aa" in "aaa" gives 1.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The process name inside the parentheses may itself contain ')' or spaces, so the last ')'
    // marks its end.
    const auto name_end = stat.rfind(')');
    // Text without any ')', such as empty text, gives no entry.
    if (name_end == std::string::npos) return std::nullopt;
    // After the name: state, parent, ... and the start time as the 20th field.
    std::istringstream fields(stat.substr(name_end + 1));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (words.size() < 20) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    // words[1] is the parent id, the fourth stat field.
    entry.parent = static_cast<pid_t>(std::stol(words[1]));
    entry.started = std::stoull(words[19]);
    return entry;
}

std::vector<ProcessEntry> descendants(pid_t root) {
    std::vector<ProcessEntry> all;
    std::error_code error;
    // The error_code form reports a failure to open /proc in `error` instead of throwing, and then
    // nothing is listed.
    for (const auto& item : fs::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        // Only all-digit names are processes; entries such as "self" are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        if (auto entry = process_entry(static_cast<pid_t>(std::stol(name)))) all.push_back(*entry);
    }
    std::set<pid_t> tree{root};
    std::vector<ProcessEntry> below;
    // Passes repeat until one adds nothing, so a child listed before its parent is still found.
    // With root 10 and entries [12 under 11, 11 under 10], pass one adds 11, pass two adds 12, and
    // pass three ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& entry : all) {
            // Checking the pid keeps each process once and lets the loop end. The root starts in
            // `tree`, so it never appears in `below`.
            if (tree.contains(entry.parent) && !tree.contains(entry.pid)) {
                tree.insert(entry.pid);
                below.push_back(entry);
                grew = true;
            }
        }
    }
    return below;
}

bool still_there(const ProcessEntry& entry) {
    const auto now = process_entry(entry.pid);
    // A reused id has a different start time, so it counts as gone.
    return now && now->started == entry.started;
}

std::string command_line(pid_t pid) {
    std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // cmdline separates its arguments with NUL bytes; spaces make substring searches work, and the
    // trailing NUL becomes a trailing space.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

}  // namespace halvix::test_shell
