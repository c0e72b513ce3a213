/*
 * Picks the largest unit, in steps of 1024, that a byte count reaches, and prints the count in it.
 */
#include "domain/byte_size.h"

namespace {

constexpr qint64 kilobyte = 1024;
constexpr qint64 megabyte = kilobyte * 1024;
constexpr qint64 gigabyte = megabyte * 1024;

QString oneDecimal(qint64 bytes, qint64 unit, const char *suffix)
{
    return QString::number(double(bytes) / double(unit), 'f', 1) + QLatin1Char(' ')
        + QLatin1String(suffix);
}

} // namespace

QString formatSize(qint64 bytes)
{
    if (bytes < kilobyte)
        return QString::number(bytes) + QStringLiteral(" B");
    // The unit is chosen before rounding, so 1048575 bytes stay in kilobytes.
    if (bytes < megabyte)
        return oneDecimal(bytes, kilobyte, "KB");
    if (bytes < gigabyte)
        return oneDecimal(bytes, megabyte, "MB");
    return oneDecimal(bytes, gigabyte, "GB");
}
