#pragma once

#include <QString>

// The text as a QR code drawn with half-block characters, two module rows per line, inside
// a light quiet zone. With colours, dark modules are black on white whatever the terminal's
// own theme; without, dark modules are the drawn blocks. Empty when the text cannot be encoded.
QString terminalQrCode(const QString &text, bool useColours);
