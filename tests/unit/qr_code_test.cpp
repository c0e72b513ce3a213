#include "platform/qr/qr_code.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int modulePixels = 6;
constexpr int decoderTimeoutMs = 30000;

QImage render(const QrCode &code)
{
    const int modules = code.size() + 2 * QrCode::quietZone;
    QImage image(modules * modulePixels, modules * modulePixels, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < code.size(); ++y)
        for (int x = 0; x < code.size(); ++x)
            if (code.isDark(x, y))
                for (int dy = 0; dy < modulePixels; ++dy)
                    for (int dx = 0; dx < modulePixels; ++dx)
                        image.setPixel((x + QrCode::quietZone) * modulePixels + dx,
                            (y + QrCode::quietZone) * modulePixels + dy, 0);
    return image;
}

QString decode(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("code.png");
    EXPECT_TRUE(image.save(path));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", "-Sbinary", path});
    EXPECT_TRUE(zbar.waitForFinished(decoderTimeoutMs));
    return QString::fromUtf8(zbar.readAllStandardOutput());
}

TEST(QrCode, UsesTheSmallestVersionAtLevelL)
{
    // Level L byte-mode capacities: version 1 holds 17 bytes, version 2 holds 32.
    EXPECT_EQ(QrCode::encode(QString(17, 'a')).version(), 1);
    EXPECT_EQ(QrCode::encode(QString(18, 'a')).version(), 2);
    EXPECT_EQ(QrCode::encode(QString(32, 'a')).version(), 2);
    EXPECT_EQ(QrCode::encode(QString(33, 'a')).version(), 3);
    EXPECT_EQ(QrCode::encode("x").size(), 21);
}

TEST(QrCode, DecodesToExactlyTheText)
{
    ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty()) << "zbar-tools missing";
    const QString texts[] = {
        "http://192.168.1.20:41234/s/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE",
        "taviloshare://connect/s/abc#k=Zm9vYmFy",
        QString::fromUtf8("Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f\x65"),
    };
    for (const QString &text : texts)
        EXPECT_EQ(decode(render(QrCode::encode(text))), text);
}

TEST(QrCode, RefusesTextBeyondTheLargestVersion)
{
    EXPECT_THROW(QrCode::encode(QString(3000, 'a')), std::runtime_error);
}

} // namespace
