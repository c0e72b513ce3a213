#pragma once

#include <QByteArray>

// SHA-256 of the bytes (32 bytes).
QByteArray sha256(const QByteArray &bytes);

// Compares in time that depends only on the lengths, never on where the bytes differ.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
