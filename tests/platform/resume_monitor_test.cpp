// Noticing a resume: the comparison of the wall clock with the monotonic clock
// on injected clocks, the choice between logind and that comparison, and the
// logind watch on a private message bus standing in for the system bus.
#include "platform/resume_monitor.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shared_library.hpp"
#include "support/fake_sleeper.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::resume {
namespace {

using namespace std::chrono_literals;

// ---- The clock comparison --------------------------------------------------------

struct Step {
    // How far each clock moves before the next observe call, and whether that call should report a
    // resume.
    std::chrono::nanoseconds wall_advance;
    std::chrono::nanoseconds monotonic_advance;
    bool resumed;
};

// With a 30 s threshold, a resume is reported only when the wall advance exceeds the monotonic
// advance by more than 30 s: 41 s against 10 s is 31 s ahead and counts, while 40 s against 10 s
// is exactly 30 s and does not. Each reading is compared with the previous one, so the tick after
// a jump is ordinary again, and negative differences never count.
TEST(ClockJumpDetector, AResumeIsAWallAdvanceBeyondTheMonotonicOneByMoreThanTheThreshold) {
    const std::vector<Step> steps = {
        {10s, 10s, false},              // an ordinary tick
        {3600s, 10s, true},             // an hour asleep
        {10s, 10s, false},              // the next tick is ordinary again
        {40s, 10s, false},              // exactly the threshold ahead: not yet
        {41s, 10s, true},               // beyond it
        {-3600s, 10s, false},           // the wall clock set back
        {10s, 10s, false},              //
        {10s, 40s, false},              // the monotonic clock ahead (never a resume)
        {10s + 30s + 1ns, 10s, true},   // one nanosecond beyond
    };
    ClockJumpDetector detector(30s);
    // Both start values are arbitrary; only the differences between readings matter.
    ClockReading reading{std::chrono::hours(500000), std::chrono::hours(2)};
    EXPECT_FALSE(detector.observe(reading));  // the first reading has nothing to compare with
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        reading.wall += steps[i].wall_advance;
        reading.monotonic += steps[i].monotonic_advance;
        EXPECT_EQ(detector.observe(reading), steps[i].resumed);
    }
}

// Clocks that the test moves; both start at an arbitrary point.
class FakeClocks {
public:
    // The watch thread reads while the test thread moves the clocks, so both sides take the mutex.
    ClockReading read() {
        const std::lock_guard lock(mutex_);
        return reading_;
    }
    void pass(std::chrono::nanoseconds wall, std::chrono::nanoseconds monotonic) {
        const std::lock_guard lock(mutex_);
        reading_.wall += wall;
        reading_.monotonic += monotonic;
    }

private:
    std::mutex mutex_;
    // Arbitrary starting points, deliberately different for the two clocks.
    ClockReading reading_{std::chrono::hours(480000), std::chrono::hours(1)};
};

TEST(ResumeWatch, WithoutLogindTheClocksAreComparedAtEachPoll) {
    test::FakeSleeper sleeper;
    FakeClocks clocks;
    std::atomic<int> resumes{0};
    std::string fallback_reason;
    WatchOptions options;
    options.sleeper = &sleeper;
    options.clocks = [&] { return clocks.read(); };
    // A logind watch that fails at once sends watch_for_resume straight to the clock comparison,
    // and the failure reason reaches on_fallback.
    options.logind = [](const std::stop_token&, const std::function<void()>&) -> std::expected<void, std::string> {
        return std::unexpected("no system bus");
    };
    options.on_fallback = [&](std::string_view reason) { fallback_reason = reason; };

    std::jthread watch([&](std::stop_token stop) { watch_for_resume(stop, [&] { ++resumes; }, options); });
    ASSERT_TRUE(sleeper.wait_for_sleeps(1));
    EXPECT_EQ(fallback_reason, "no system bus");

    // An ordinary poll period.
    clocks.pass(10s, 10s);
    sleeper.advance(10s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(2));
    EXPECT_EQ(resumes, 0);

    // Asleep for an hour during the next period: the monotonic clock stood still.
    clocks.pass(3600s, 10s);
    sleeper.advance(10s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(3));
    EXPECT_EQ(resumes, 1);

    clocks.pass(10s, 10s);
    sleeper.advance(10s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(4));
    EXPECT_EQ(resumes, 1);
    // Every poll asks for kDefaultPollPeriod, including the one after a detected resume.
    EXPECT_EQ(sleeper.requested(), std::vector<std::chrono::nanoseconds>(4, kDefaultPollPeriod));
}

TEST(ResumeWatch, LogindIsUsedWhileItAnswersAndTheClocksAfterItsBusWentAway) {
    test::FakeSleeper sleeper;
    FakeClocks clocks;
    std::atomic<int> resumes{0};
    std::string fallback_reason;
    WatchOptions options;
    options.sleeper = &sleeper;
    options.clocks = [&] { return clocks.read(); };
    options.logind = [](const std::stop_token&, const std::function<void()>& on_resume)
        -> std::expected<void, std::string> {
        // The stub reports one resume before failing, so the first resume comes from logind and
        // the second from the clock comparison.
        on_resume();
        return std::unexpected("the system bus connection closed");
    };
    options.on_fallback = [&](std::string_view reason) { fallback_reason = reason; };

    std::jthread watch([&](std::stop_token stop) { watch_for_resume(stop, [&] { ++resumes; }, options); });
    ASSERT_TRUE(sleeper.wait_for_sleeps(1));
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(fallback_reason, "the system bus connection closed");
    // A 600 s wall advance against 1 s of monotonic time is a 599 s jump, which is read as a
    // resume.
    clocks.pass(600s, 1s);
    sleeper.advance(10s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(2));
    EXPECT_EQ(resumes, 2);
}

// ---- logind on a private bus -------------------------------------------------------

TEST(LogindWatch, NoSystemBusFailsAtOnce) {
    // The address names a socket in an empty temporary directory, so the connection fails and
    // watch_logind must return an error at once.
    const test_support::ScopedTempDir dir;
    const test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    const auto watched = watch_logind(std::stop_token{}, [] {});
    ASSERT_FALSE(watched.has_value());
    EXPECT_FALSE(watched.error().empty());
}

// A message bus of its own (the session configuration), ended with the object.
class PrivateBus {
public:
    // --fork makes the daemon detach so the pipe reaches end of file; it prints its address on one
    // line and its pid on the next. If popen fails or either line is missing, running() is false
    // and the tests skip.
    PrivateBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) return;
        char line[512];
        // fgets keeps the line's newline, which trim removes before the address is used.
        if (std::fgets(line, sizeof line, out) != nullptr) address_ = trim(line);
        if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] bool running() const { return !address_.empty() && pid_ > 0; }
    [[nodiscard]] const std::string& address() const { return address_; }
    void stop() {
        // SIGTERM ends the daemon and with it the bus; clearing pid_ keeps the destructor from
        // signalling a second time.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = 0;
    }

private:
    static std::string trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string address_;
    int pid_ = 0;
};

// A peer on the bus that can take logind's name and send its signal.
class FakeLogind {
public:
    // The GIO functions are bound at run time through SharedLibrary; if error is non-empty after
    // the binds, the constructor returns with no connection and connected() reports false.
    explicit FakeLogind(const std::string& address) {
        auto library = shared_library::SharedLibrary::open({"libgio-2.0.so.0"});
        if (!library) return;
        std::string error;
        library->bind(connection_new_, "g_dbus_connection_new_for_address_sync", error);
        library->bind(call_sync_, "g_dbus_connection_call_sync", error);
        library->bind(emit_signal_, "g_dbus_connection_emit_signal", error);
        library->bind(flush_sync_, "g_dbus_connection_flush_sync", error);
        library->bind(new_string_, "g_variant_new_string", error);
        library->bind(new_uint32_, "g_variant_new_uint32", error);
        library->bind(new_boolean_, "g_variant_new_boolean", error);
        library->bind(new_tuple_, "g_variant_new_tuple", error);
        library->bind(variant_unref_, "g_variant_unref", error);
        library->bind(object_unref_, "g_object_unref", error);
        if (!error.empty()) return;
        // Authenticates as a client and registers with the bus as a message bus connection, so
        // this peer gets a unique name of its own.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = connection_new_(address.c_str(), flags, nullptr, nullptr, nullptr);
    }
    ~FakeLogind() {
        if (connection_ != nullptr) object_unref_(connection_);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }

    bool take_name() {
        // The arguments are floating GVariants consumed by the tuple and the call, so only the
        // reply needs an unref. Any reply within 5000 ms counts as success; an error or a timeout
        // gives false.
        GVariant* arguments[] = {new_string_("org.freedesktop.login1"), new_uint32_(0)};
        GVariant* reply = call_sync_(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName", new_tuple_(arguments, 2), nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply == nullptr) return false;
        variant_unref_(reply);
        return true;
    }

    void prepare_for_sleep(bool start) {
        // true announces going to sleep and false waking up; the signal has no destination, so it
        // is broadcast. The flush sends it before the function returns, so the test's waits start
        // after it is on the bus.
        GVariant* argument = new_boolean_(start ? TRUE : FALSE);
        emit_signal_(connection_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", new_tuple_(&argument, 1), nullptr);
        flush_sync_(connection_, nullptr, nullptr);
    }

private:
    // Each pointer has the exact type of the GIO function it binds, so calls through it are
    // type-checked against gio.h.
    decltype(&::g_dbus_connection_new_for_address_sync) connection_new_ = nullptr;
    decltype(&::g_dbus_connection_call_sync) call_sync_ = nullptr;
    decltype(&::g_dbus_connection_emit_signal) emit_signal_ = nullptr;
    decltype(&::g_dbus_connection_flush_sync) flush_sync_ = nullptr;
    decltype(&::g_variant_new_string) new_string_ = nullptr;
    decltype(&::g_variant_new_uint32) new_uint32_ = nullptr;
    decltype(&::g_variant_new_boolean) new_boolean_ = nullptr;
    decltype(&::g_variant_new_tuple) new_tuple_ = nullptr;
    decltype(&::g_variant_unref) variant_unref_ = nullptr;
    decltype(&::g_object_unref) object_unref_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

// Counts resumes reported from the watch thread; bump notifies waiters under the mutex, and
// wait_for returns whether the count reached the target before the timeout.
class Counter {
public:
    void bump() {
        const std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    bool wait_for(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate form survives spurious wake-ups and a bump that happens before the wait
        // starts.
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(LogindWatch, ABusWithoutLogindFailsAtOnce) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    const test_support::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    const auto watched = watch_logind(std::stop_token{}, [] {});
    ASSERT_FALSE(watched.has_value());
    // A bus with no owner of the login1 name must end the watch at once with this exact message.
    EXPECT_EQ(watched.error(), "org.freedesktop.login1 is not on the system bus");
}

TEST(LogindWatch, EveryWakeUpSignalOfLogindIsAResumeUntilTheBusGoesAway) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    const test_support::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.connected());
    ASSERT_TRUE(logind.take_name());
    // A second connection without the logind name; it sends a signal with logind's path and
    // interface but from another sender, and that signal must not count.
    FakeLogind stranger(bus.address());
    ASSERT_TRUE(stranger.connected());

    Counter resumes;
    std::optional<std::expected<void, std::string>> ended;
    std::jthread watch([&](std::stop_token stop) { ended = watch_logind(stop, [&] { resumes.bump(); }); });

    // The watch subscribes shortly after it starts: signal until it hears one.
    for (int i = 0; i < 200 && resumes.count() == 0; ++i) {
        logind.prepare_for_sleep(false);
        resumes.wait_for(1, 50ms);
    }
    ASSERT_GE(resumes.count(), 1);
    std::this_thread::sleep_for(200ms);
    const int heard = resumes.count();

    // Going to sleep is no resume, and nobody but logind is listened to.
    logind.prepare_for_sleep(true);
    stranger.prepare_for_sleep(false);
    logind.prepare_for_sleep(false);
    // Of the three signals, only logind's wake-up may count, so exactly one is added; 60 s is only
    // a hang guard.
    ASSERT_TRUE(resumes.wait_for(heard + 1, 60s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resumes.count(), heard + 1);

    // The bus goes away: the watch ends with an error (and the caller falls back).
    bus.stop();
    // Joining before ended is read orders the watch thread's write before the checks.
    watch.join();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error(), "the system bus connection closed");
}

TEST(LogindWatch, AStopEndsTheWatchWithoutAnError) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    const test_support::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.connected() && logind.take_name());

    std::optional<std::expected<void, std::string>> ended;
    std::jthread watch([&](std::stop_token stop) { ended = watch_logind(stop, [] {}); });
    std::this_thread::sleep_for(100ms);
    watch.request_stop();
    watch.join();
    ASSERT_TRUE(ended.has_value());
    // A stop request ends the watch with a success value, unlike a lost bus, which ends it with an
    // error.
    EXPECT_TRUE(ended->has_value());
}

}  // namespace
}  // namespace halvix::platform::resume
