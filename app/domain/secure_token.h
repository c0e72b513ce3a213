#pragma once

#include <QByteArray>
#include <QString>

// Bytes from the cryptographically secure generator; throws std::runtime_error if it fails.
QByteArray secureRandomBytes(int count);

// URL-safe Base64 without "=": 32 bytes give 43 characters, 16 give 22.
QString base64UrlUnpadded(const QByteArray &bytes);

// A fresh random token of byteCount secure bytes in URL-safe Base64 without "=".
QString secureToken(int byteCount);
