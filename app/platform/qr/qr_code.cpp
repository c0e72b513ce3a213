#include "platform/qr/qr_code.h"

#include <memory>
#include <qrencode.h>
#include <stdexcept>

namespace {

// Version 0 asks the encoder for the smallest version that holds the data.
constexpr int smallestVersion = 0;

struct QrFree
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

QrCode::QrCode(int version, int size, std::vector<bool> dark)
    : m_version(version)
    , m_size(size)
    , m_dark(std::move(dark))
{
}

QrCode QrCode::encode(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // Byte mode keeps the exact bytes; the encoder's automatic mode switching could pick Kanji.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(utf8.size(),
        reinterpret_cast<const unsigned char *>(utf8.constData()), smallestVersion, QR_ECLEVEL_L));
    if (!code)
        throw std::runtime_error("The text is too long for a QR code.");
    std::vector<bool> dark(static_cast<size_t>(code->width * code->width));
    for (size_t i = 0; i < dark.size(); ++i)
        dark[i] = (code->data[i] & 1) != 0;
    return QrCode(code->version, code->width, std::move(dark));
}
