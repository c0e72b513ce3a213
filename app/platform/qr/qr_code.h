#pragma once

#include <QString>
#include <vector>

// The modules of one QR code: the smallest version that holds the text, error correction L.
class QrCode
{
public:
    // Throws std::runtime_error when the text is too long for any version.
    static QrCode encode(const QString &text);

    // Modules per side, without the quiet zone.
    int size() const { return m_size; }
    bool isDark(int x, int y) const { return m_dark[static_cast<size_t>(y * m_size + x)]; }
    // The version chosen, 1 to 40.
    int version() const { return m_version; }

    // Modules of light margin a reader needs around the code.
    static constexpr int quietZone = 4;

private:
    QrCode(int version, int size, std::vector<bool> dark);

    int m_version;
    int m_size;
    std::vector<bool> m_dark;
};
