// One instance per user: the lock, the socket, hand-overs between processes and
// the refusal of peers of other users.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/single_instance.hpp"
#include "support/drop_privileges.hpp"
#include "support/idle_peers.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace si = halvix::platform::single_instance;
namespace fs = std::filesystem;
using halvix::test_support::ScopedEnv;
using halvix::test_support::ScopedTempDir;

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<si::Launch> launches;

    void add(const si::Launch& launch) {
        const std::lock_guard lock(mutex);
        launches.push_back(launch);
        changed.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return launches.size() >= count; });
    }
    std::size_t size() {
        const std::lock_guard lock(mutex);
        return launches.size();
    }
};

std::unique_ptr<si::Listener> first_instance(const fs::path& folder, const si::Options& options = {}) {
    auto claimed = si::claim(folder, si::Launch{{"halvix"}, "/"}, options);
    if (!claimed || !std::holds_alternative<std::unique_ptr<si::Listener>>(*claimed)) return nullptr;
    return std::move(std::get<std::unique_ptr<si::Listener>>(*claimed));
}

// Sends `bytes` as one peer, ends its side and tells whether a receipt came (1) or
// the listener closed without one (0).
int send_raw(const fs::path& folder, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    const auto n = ::recv(fd, &answer, 1, 0);
    ::close(fd);
    return n > 0 ? 1 : 0;  // a reset counts as closed too
}

TEST(SingleInstance, DefaultFolderIsInTheRuntimeFolder) {
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(si::default_folder(), fs::path("/run/user/1000/halvix"));
    }
    ScopedEnv relative("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(si::default_folder().filename().string().rfind("halvix-", 0), 0u);
}

TEST(SingleInstance, SecondClaimHandsItsLaunchToTheFirst) {
    ScopedTempDir tmp;
    const fs::path folder = tmp / "run" / "halvix";
    auto listener = first_instance(folder);
    ASSERT_NE(listener, nullptr);

    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "instance.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // Launches before the handler is installed are kept for it.
    const si::Launch early{{"halvix", "--one"}, "/home/u"};
    auto second = si::claim(folder, early);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<si::HandedOver>(*second));

    Received received;
    listener->set_handler([&](const si::Launch& launch) { received.add(launch); });
    // Any bytes an argument can hold, and an empty one.
    const si::Launch odd{{"halvix", std::string("a\0b\xff", 4), "", "halvix-v2://connect?x=1"}, "/tmp/with space"};
    ASSERT_TRUE(si::hand_over(folder / "instance.sock", odd, std::chrono::seconds(5)).has_value());
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.launches[0], early);
    EXPECT_EQ(received.launches[1], odd);

    // Gone with the listener; the next claim is a first instance again.
    listener.reset();
    EXPECT_FALSE(fs::exists(folder / "instance.sock"));
    EXPECT_NE(first_instance(folder), nullptr);
}

// An instance whose exit has begun takes no launch, and keeps its lock: a
// later launch waits for it (instead of handing itself to an instance that
// is ending) and is the first instance once it has gone; within its bound
// only, after which it gives up.
TEST(SingleInstance, ALaterLaunchWaitsForAnInstanceThatIsEnding) {
    ScopedTempDir tmp;
    const fs::path folder = tmp / "run" / "halvix";
    auto ending = first_instance(folder);
    ASSERT_NE(ending, nullptr);
    Received received;
    ending->set_handler([&](const si::Launch& launch) { received.add(launch); });
    ending->stop_taking_launches();
    EXPECT_FALSE(fs::exists(folder / "instance.sock"));

    auto later = std::async(std::launch::async, [&] { return si::claim(folder, si::Launch{{"halvix", "--later"}, "/"}); });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout) << "it waits";
    ending.reset();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto claimed = later.get();
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(*claimed)) << "the first instance now";
    EXPECT_EQ(received.size(), 0u) << "nothing was handed to the ending instance";

    // One that never ends is waited for up to the bound.
    auto& holder = std::get<std::unique_ptr<si::Listener>>(*claimed);
    holder->stop_taking_launches();
    si::Options options;
    options.lock_wait = std::chrono::milliseconds(300);
    const auto asked = std::chrono::steady_clock::now();
    auto refused = si::claim(folder, si::Launch{{"halvix"}, "/"}, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the running instance does not answer");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
}

TEST(SingleInstance, AWiderFolderIsNarrowedAndALeftOverSocketReplaced) {
    ScopedTempDir tmp;
    const fs::path folder = tmp / "halvix";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0777));
    std::ofstream(folder / "instance.sock") << "left over";
    auto listener = first_instance(folder);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    Received received;
    listener->set_handler([&](const si::Launch& launch) { received.add(launch); });
    ASSERT_TRUE(si::hand_over(folder / "instance.sock", {{"x"}, "/"}, std::chrono::seconds(5)).has_value());
    EXPECT_TRUE(received.wait_for(1));
}

TEST(SingleInstance, GarbageAndOversizedMessagesAreDropped) {
    ScopedTempDir tmp;
    const fs::path folder = tmp / "halvix";
    auto listener = first_instance(folder);
    ASSERT_NE(listener, nullptr);
    Received received;
    listener->set_handler([&](const si::Launch& launch) { received.add(launch); });

    std::string oversized = si::encode({{"x"}, "/"});
    oversized[4] = '\xff';
    oversized[5] = '\xff';
    oversized[6] = '\xff';
    oversized[7] = '\x7f';
    std::string truncated = si::encode({{"halvix", "abc"}, "/"});
    truncated.pop_back();
    for (const std::string& bytes : {std::string("nonsense"), oversized, truncated, std::string()}) {
        EXPECT_EQ(send_raw(folder, bytes), 0);  // closed without a receipt
    }
    EXPECT_EQ(send_raw(folder, si::encode({{"fine"}, "/"})), 1);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"fine"});
}

// Peers that connect and say nothing (their time far beyond the test's) hold up
// no launch and no refusal of a malformed one; they are still waiting at the end.
TEST(SingleInstance, SilentPeersHoldUpNoLaunch) {
    ScopedTempDir tmp;
    const fs::path folder = tmp / "halvix";
    auto listener = first_instance(folder, {.read_timeout = std::chrono::hours(1)});
    ASSERT_NE(listener, nullptr);
    Received received;
    listener->set_handler([&](const si::Launch& launch) { received.add(launch); });

    auto silent = halvix::test_support::IdlePeers::to_unix_socket(folder / "instance.sock", 64);
    ASSERT_TRUE(silent.has_value()) << silent.error();
    std::string oversized = si::encode({{"x"}, "/"});
    oversized[7] = '\x7f';
    for (const std::string& bytes : {std::string("nonsense"), oversized}) {
        EXPECT_EQ(send_raw(folder, bytes), 0);
    }
    const si::Launch launch{{"halvix", "halvix-v2://connect?organization=acme"}, "/home/u"};
    ASSERT_TRUE(si::hand_over(folder / "instance.sock", launch, std::chrono::seconds(60)).has_value());
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.launches[0], launch);
    EXPECT_EQ(silent->count(halvix::test_support::IdlePeers::Seen::Idle), 64u);
}

// A process of another user that can reach the socket (its folder opened up
// here on purpose) is refused without a receipt, and nothing is delivered.
TEST(SingleInstance, PeersOfAnotherUserAreRefused) {
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to act as another user";
    ScopedTempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path folder = tmp / "halvix";
    auto listener = first_instance(folder);
    ASSERT_NE(listener, nullptr);
    Received received;
    listener->set_handler([&](const si::Launch& launch) { received.add(launch); });
    fs::permissions(folder, fs::perms(0777));
    fs::permissions(folder / "instance.sock", fs::perms(0777));

    const std::string socket_path = (folder / "instance.sock").string();
    const std::string message = si::encode({{"halvix", "halvix-v2://connect?manager=https://evil"}, "/"});
    const std::string outcome = halvix::test::run_as_user_capturing(
        halvix::test::kNobodyUid, halvix::test::kNobodyGid, [&]() -> std::string {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                return std::string("connect failed: ") + std::strerror(errno);
            }
            (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            char answer = 0;
            const auto n = ::recv(fd, &answer, 1, 0);
            ::close(fd);
            return n <= 0 ? "closed" : "answered";
        });
    EXPECT_EQ(outcome, "closed");
    // The same bytes from this user are delivered.
    ASSERT_TRUE(si::hand_over(folder / "instance.sock", {{"mine"}, "/"}, std::chrono::seconds(5)).has_value());
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"mine"});

    // And the launching side does not hand anything to a listener of another user.
    const std::string refused = halvix::test::run_as_user_capturing(
        halvix::test::kNobodyUid, halvix::test::kNobodyGid, [&]() -> std::string {
            auto r = si::hand_over(socket_path, {{"x"}, "/"}, std::chrono::seconds(2));
            return r ? "handed over" : r.error();
        });
    EXPECT_EQ(refused, "the running instance belongs to another user");
}

TEST(SingleInstance, NoListenerMeansNoAnswerInTime) {
    ScopedTempDir tmp;
    const auto r = si::hand_over(tmp / "instance.sock", {{"x"}, "/"}, std::chrono::milliseconds(100));
    EXPECT_EQ(r.error(), "the running instance does not answer");
}

}  // namespace
