#pragma once

#include "domain/errors.h"

#include <QFuture>
#include <QString>
#include <exception>

// The message of a StateError held in error, so that a test can compare it with the exact text;
// any other error reads as a marker that cannot match.
inline QString stateErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<not a state error>");
    }
}

// The message of the StateError a finished future failed with; a marker that cannot match when
// it completed or failed otherwise.
template<typename T> QString failureTextOf(QFuture<T> &future)
{
    try {
        future.waitForFinished();
    } catch (...) {
        return stateErrorText(std::current_exception());
    }
    return QStringLiteral("<completed>");
}
