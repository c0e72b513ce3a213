#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Runs the task to its end in a nested event loop and gives its result or rethrows its error.
// QCoro::waitFor of this QCoro version never returns when the task throws; this helper does,
// and it also serves results that have no default constructor.
template<typename T> T waitForTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result = QCoro::waitFor([&]() -> QCoro::Task<std::optional<T>> {
            try {
                co_return co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            co_return std::nullopt;
        }());
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}
