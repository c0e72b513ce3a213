#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QException>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <type_traits>

// Runs function(args...) on Qt's global thread pool while the awaiting coroutine's event loop
// keeps running; resumes it on its own thread with the result. The function's own exception
// is rethrown there, not the wrapper Qt puts around it.
template<typename Function, typename... Args>
QCoro::Task<std::invoke_result_t<Function, Args...>> runOnWorkerThread(
    Function function, Args... args)
{
    try {
        co_return co_await QtConcurrent::run(std::move(function), std::move(args)...);
    } catch (const QUnhandledException &wrapped) {
        if (wrapped.exception())
            std::rethrow_exception(wrapped.exception());
        throw;
    }
}
