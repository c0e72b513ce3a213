#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <exception>
#include <memory>
#include <stdexcept>

// The failure a task ends with, or null when it succeeds. (QCoro::waitFor does not return
// when the task it waits for throws.)
struct CaughtFailure
{
    std::exception_ptr failure;
};

template<typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    auto catching = [](QCoro::Task<T> inner) -> QCoro::Task<CaughtFailure> {
        try {
            co_await inner;
        } catch (...) {
            co_return CaughtFailure {std::current_exception()};
        }
        co_return CaughtFailure {};
    };
    return QCoro::waitFor(catching(std::move(task))).failure;
}

// One answer a fake service gives later, when the test decides: its caller awaits it.
template<typename T> class Pending
{
public:
    Pending() { m_promise.start(); }

    QCoro::Task<T> wait()
    {
        QFuture<T> future = m_promise.future();
        co_return co_await future;
    }
    void resolve(T value)
    {
        m_promise.addResult(std::move(value));
        m_promise.finish();
    }
    template<typename Error> void fail(const Error &error) { fail(std::make_exception_ptr(error)); }
    void fail(std::exception_ptr error)
    {
        m_promise.setException(error);
        m_promise.finish();
    }

private:
    QPromise<T> m_promise;
};
