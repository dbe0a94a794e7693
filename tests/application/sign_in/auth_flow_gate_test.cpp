/*
 * Tests AuthFlowGate, which counts sign-in setups in progress and decides whether an app update
 * may start installing. An update is refused while any setup guard is held, while AuthState has a
 * pending browser sign-in, or while the connector OAuth state has a flow. Once an update has
 * begun, further begins succeed and new setups are refused until update_install_abort clears it.
 */
#include "application/sign_in/auth_flow_gate.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/connector_oauth.hpp"

namespace halvix::application::sign_in::auth_flow_gate {
namespace {

TEST(AuthFlowGate, SetupsAndPendingSignInHoldOffAnUpdate) {
    AuthFlowGate gate;
    sign_in::auth::AuthState auth;
    sign_in::connector_oauth::ConnectorOAuthState connector;
    EXPECT_FALSE(connector.is_in_progress());

    {
        auto a = gate.enter();
        auto b = gate.enter();  // two concurrent sign-in starts each count
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(gate.snapshot().setup_count, 2U);
        EXPECT_FALSE(gate.try_begin_update_install(auth, connector));
    }
    // Guards give back their count when they go out of scope.
    EXPECT_EQ(gate.snapshot().setup_count, 0U);

    // Start URL returned, browser not back yet.
    auth.replace(sign_in::auth::make_cancel_flag());
    EXPECT_FALSE(gate.try_begin_update_install(auth, connector));
    auth.cancel();

    connector.set_flow(std::make_shared<std::atomic<bool>>(false));
    EXPECT_FALSE(gate.try_begin_update_install(auth, connector));
    connector.clear_flow();

    EXPECT_FALSE(gate.snapshot().update_installing);
    EXPECT_TRUE(gate.try_begin_update_install(auth, connector));
    EXPECT_TRUE(gate.try_begin_update_install(auth, connector));  // again while set
    EXPECT_TRUE(gate.snapshot().update_installing);
}

TEST(AuthFlowGate, UpdateRefusesSignInUntilAborted) {
    AuthFlowGate gate;
    sign_in::auth::AuthState auth;
    sign_in::connector_oauth::ConnectorOAuthState connector;
    gate.update_install_abort();  // without a begin: nothing changes
    EXPECT_FALSE(gate.snapshot().update_installing);

    ASSERT_TRUE(gate.try_begin_update_install(auth, connector));
    auto refused = gate.enter();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "アプリの更新を適用しています。再起動後にもう一度お試しください");
    // A refused enter does not count a setup.
    EXPECT_EQ(gate.snapshot().setup_count, 0U);

    gate.update_install_abort();
    auto admitted = gate.enter();
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(gate.snapshot().setup_count, 1U);
}

TEST(AuthFlowGate, ReleaseNeverGoesBelowZero) {
    AuthFlowGate gate;
    auto guard = gate.enter();
    ASSERT_TRUE(guard.has_value());
    // lock() exposes the gate's state directly, which lets the test zero the count under a live
    // guard.
    gate.lock()->setup_count = 0;  // as if released elsewhere
    guard->release();
    EXPECT_EQ(gate.snapshot().setup_count, 0U);
    guard->release();  // once only
    std::optional<AuthFlowSetupGuard> moved(std::move(*guard));
    // Destroying a guard moved from one already released leaves the count at zero.
    moved.reset();
    EXPECT_EQ(gate.snapshot().setup_count, 0U);
}

}  // namespace
}  // namespace halvix::application::sign_in::auth_flow_gate
