// The channel's waits: what ends a receive, in the order it is checked.
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

namespace halvix::common::channel {
namespace {

using namespace std::chrono_literals;

// The table gives the precedence a receive checks: a queued value first, then the senders' end,
// then a stop, and only then the deadline.
TEST(Channel, AReceiveWithAStopTokenEndsAtWhatComesFirst) {
    struct Case {
        const char* name;
        bool queued;      // a value was sent before the wait
        bool senders_gone;
        bool stopped;     // the stop was requested before the wait
        std::optional<RecvError> error;  // none: the value
    };
    const Case cases[] = {
        {"a queued value wins over a stop", true, false, true, std::nullopt},
        {"a queued value wins over the senders' end", true, true, false, std::nullopt},
        {"the senders' end", false, true, false, RecvError::Disconnected},
        {"the senders' end wins over a stop", false, true, true, RecvError::Disconnected},
        {"a stop", false, false, true, RecvError::Stopped},
        {"the deadline", false, false, false, RecvError::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_channel<int>();
        // The sender sits in an optional so a case can drop it, and with it the last sender, by
        // reset.
        std::optional<Sender<int>> kept(std::move(sender));
        if (c.queued) {
            ASSERT_TRUE(kept->send(7));
        }
        if (c.senders_gone) kept.reset();
        // disconnected() turns true once the senders are gone, even while a value is still queued.
        EXPECT_EQ(receiver.disconnected(), c.senders_gone);
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        // A 50 ms deadline; only the deadline case waits it out in full.
        auto received = receiver.receive_until(std::chrono::steady_clock::now() + 50ms, stop.get_token());
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<RecvError>(received));
            EXPECT_EQ(std::get<RecvError>(received), *c.error);
        } else {
            ASSERT_TRUE(std::holds_alternative<int>(received));
            EXPECT_EQ(std::get<int>(received), 7);
        }
    }
}

// A stop requested while the receiver waits wakes it long before its deadline.
TEST(Channel, AStopWakesAWaitingReceiver) {
    auto [sender, receiver] = make_channel<int>();
    std::stop_source stop;
    // The jthread requests the stop after 20 ms and is joined when the test ends; with an
    // hour-long deadline, a wait that ignored the stop would hang the test.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    auto received = receiver.receive_until(std::chrono::steady_clock::now() + 1h, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<RecvError>(received));
    EXPECT_EQ(std::get<RecvError>(received), RecvError::Stopped);
    EXPECT_TRUE(sender.send(1)) << "the channel stays usable";
    // A zero wait returns the already queued value at once.
    EXPECT_EQ(std::get<int>(receiver.receive_for(0s)), 1);
}

}  // namespace
}  // namespace halvix::common::channel
