#pragma once

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// Runs coroutines from a test: the outcome (value or error) is captured, and waiting is
// bounded so that a coroutine that never completes fails the test instead of hanging it.
template<typename T> struct TaskOutcome
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template<> struct TaskOutcome<void>
{
    std::exception_ptr error;
    bool done = false;
};

namespace taskwaiter {

template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            outcome->value = co_await task;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

} // namespace taskwaiter

template<typename T> std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    taskwaiter::capture(std::move(task), outcome);
    return outcome;
}

// Runs the event loop until predicate holds or limit passes. Unlike QTest::qWaitFor, which
// sleeps 10 ms between rounds of events, the loop runs without pause, so exchanges that take
// many event round trips (a data channel's flow control) run at their real speed.
template<typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    if (predicate())
        return true;
    const QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer check;
    check.setInterval(std::chrono::milliseconds(2));
    bool met = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        met = predicate();
        if (met || deadline.hasExpired())
            loop.quit();
    });
    check.start();
    loop.exec();
    return met;
}

// The task's value; rethrows its error; throws when it does not complete within limit.
template<typename T>
T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto outcome = startTask(std::move(task));
    if (!waitUntil([&] { return outcome->done; }, limit))
        throw std::runtime_error("The task did not complete in time.");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}
