#pragma once

#include "domain/errors.h"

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
