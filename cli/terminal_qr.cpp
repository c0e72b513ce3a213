#include "terminal_qr.h"

#include <memory>
#include <qrencode.h>

namespace {

// Scanners need a light margin this many modules wide around the code.
constexpr int quietZoneModules = 4;
const char *const blackOnWhite = "\033[30;107m";
const char *const resetColours = "\033[0m";

} // namespace

QString terminalQrCode(const QString &text, bool useColours)
{
    const QByteArray utf8 = text.toUtf8();
    // Smallest version that fits, level L, case-sensitive bytes: the densest code a phone
    // camera still reads well off a screen.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    if (!code)
        return {};
    const int width = code->width;
    const int size = width + 2 * quietZoneModules;
    const auto dark = [&](int row, int column) {
        row -= quietZoneModules;
        column -= quietZoneModules;
        if (row < 0 || column < 0 || row >= width || column >= width)
            return false;
        return (code->data[row * width + column] & 1) != 0;
    };

    QString out;
    for (int row = 0; row < size; row += 2) {
        if (useColours)
            out += QLatin1String(blackOnWhite);
        for (int column = 0; column < size; ++column) {
            const bool top = dark(row, column);
            const bool bottom = row + 1 < size && dark(row + 1, column);
            out += top && bottom ? QChar(0x2588)
                : top            ? QChar(0x2580)
                : bottom         ? QChar(0x2584)
                                 : QChar(u' ');
        }
        if (useColours)
            out += QLatin1String(resetColours);
        out += QLatin1Char('\n');
    }
    return out;
}
