#pragma once

#include <QString>
#include <stdexcept>

// A failure reported by Firebase Auth or the Realtime Database, with the service's own text
// (for example "Permission denied" or "ADMIN_ONLY_OPERATION"), or a network failure's text.
class FirebaseError : public std::runtime_error
{
public:
    // httpStatus is 0 when no HTTP answer came.
    explicit FirebaseError(const QString &message, int httpStatus = 0);
    QString message() const { return QString::fromUtf8(what()); }
    int httpStatus() const { return m_httpStatus; }

private:
    int m_httpStatus;
};
