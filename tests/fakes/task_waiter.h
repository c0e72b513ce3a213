#pragma once

#include <QCoro/QCoroTask>
#include <QTest>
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

template<typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return QTest::qWaitFor(predicate, int(limit.count()));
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
