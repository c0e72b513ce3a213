#pragma once

#include <QByteArray>

// PBKDF2 with HMAC-SHA256. CPU-bound for as long as the iterations take: call it off the UI
// thread. Throws std::runtime_error if the cipher library fails.
QByteArray pbkdf2HmacSha256(
    const QByteArray &password, const QByteArray &salt, int iterations, int outputBytes);
