#include "platform/http/http_handler_pool.h"

#include <future>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

bool isRaised(int descriptor)
{
    pollfd watched {descriptor, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

// A task that reports when it starts and runs until released.
struct HeldTask
{
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> finished;

    std::function<void()> run()
    {
        return [this] {
            started.set_value();
            release.get_future().wait();
            finished.set_value();
        };
    }
};

// A file send waiting for room gives its thread up when this is raised; one stuck raised makes
// every wait a hand-back, one never raised keeps other transfers waiting.
TEST(HttpHandlerPool, QueuedSignalIsRaisedWhileTasksWaitForTheBusyThreads)
{
    HttpHandlerPool pool(1, 1);
    const int signal = pool.queuedSignal();
    ASSERT_GE(signal, 0);
    EXPECT_FALSE(isRaised(signal)) << "nothing posted";

    HeldTask first, second, third, dropped;
    auto firstStarted = first.started.get_future();
    pool.post(first.run());
    firstStarted.wait();
    EXPECT_FALSE(isRaised(signal)) << "the one task running, none waiting";

    pool.post(second.run());
    pool.post(third.run());
    EXPECT_TRUE(isRaised(signal)) << "two waiting for the busy thread";

    auto secondStarted = second.started.get_future();
    first.release.set_value();
    secondStarted.wait();
    EXPECT_TRUE(isRaised(signal)) << "the second taken, the third still waiting";

    auto thirdStarted = third.started.get_future();
    second.release.set_value();
    thirdStarted.wait();
    EXPECT_FALSE(isRaised(signal)) << "the last one taken";

    pool.post(dropped.run());
    EXPECT_TRUE(isRaised(signal)) << "waiting again";
    pool.stop();
    EXPECT_FALSE(isRaised(signal)) << "a stopped pool drops what waits";

    auto thirdFinished = third.finished.get_future();
    third.release.set_value();
    thirdFinished.wait();
}

} // namespace
