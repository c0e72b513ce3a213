#include "screens/splash_screen_state.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Generous bounds: the suite runs in parallel on a loaded machine.
constexpr int earlyCheckMs = 2000;
constexpr int lateBoundMs = 5000;

TEST(SplashScreenState, OpensTheLandingScreenOnceAfterItsDelay)
{
    QElapsedTimer clock;
    clock.start();
    SplashScreenState state;
    QSignalSpy opened(&state, &SplashScreenState::openLandingRequested);

    QTest::qWait(earlyCheckMs);
    EXPECT_EQ(opened.count(), 0);
    ASSERT_TRUE(opened.wait(lateBoundMs));
    EXPECT_GE(clock.elapsed(), SplashScreenState::landingDelayMs);
    QTest::qWait(SplashScreenState::landingDelayMs);
    EXPECT_EQ(opened.count(), 1);
}

TEST(SplashScreenState, NeverOpensTheLandingScreenOnceDisposed)
{
    int opened = 0;
    auto state = std::make_unique<SplashScreenState>();
    QObject::connect(state.get(), &SplashScreenState::openLandingRequested, [&] { ++opened; });
    QTest::qWait(100);
    state.reset();

    QTest::qWait(SplashScreenState::landingDelayMs + 500);
    EXPECT_EQ(opened, 0);
}

TEST(SplashScreenState, LogoGrowsWithAnOvershootAndSettlesAfterItsAnimation)
{
    SplashScreenState state;
    EXPECT_LT(state.logoScale(), 0.2);
    qreal largest = 0;
    QObject::connect(&state, &SplashScreenState::progressChanged,
        [&] { largest = std::max(largest, state.logoScale()); });

    ASSERT_TRUE(QTest::qWaitFor([&] { return state.progress() >= 1.0; }, lateBoundMs));
    EXPECT_DOUBLE_EQ(state.logoScale(), 1.0);
    EXPECT_GT(largest, 1.02);
    EXPECT_LT(largest, 1.2);
}

} // namespace
