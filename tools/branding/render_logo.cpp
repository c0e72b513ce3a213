// Renders the logo's vector source to the images the application ships:
//   render_logo <source.svg> <output.png> [size]     one square PNG (512 by default)
//   render_logo <source.svg> <output.ico>            a Windows icon with the usual sizes
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <cstdio>

namespace {

constexpr int defaultSize = 512;

// The sizes Windows picks from for title bars, the taskbar, Explorer views and the Start menu.
constexpr int iconSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
constexpr int iconHeaderBytes = 6;
constexpr int iconEntryBytes = 16;

QImage render(const char *source, int size)
{
    QImageReader reader(QString::fromLocal8Bit(source));
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull())
        std::fprintf(stderr, "cannot read %s: %s\n", source, qPrintable(reader.errorString()));
    return image;
}

void appendLittleEndian16(QByteArray &out, quint16 value)
{
    const quint16 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

void appendLittleEndian32(QByteArray &out, quint32 value)
{
    const quint32 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

// An ICO file whose images are PNG streams, which Windows reads at every size since Vista.
QByteArray iconFile(const char *source)
{
    QList<QByteArray> images;
    for (const int size : iconSizes) {
        const QImage image = render(source, size);
        if (image.isNull())
            return {};
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
        images.append(png);
    }

    QByteArray out;
    appendLittleEndian16(out, 0); // reserved
    appendLittleEndian16(out, 1); // type: icon
    appendLittleEndian16(out, static_cast<quint16>(images.size()));
    quint32 offset = iconHeaderBytes + iconEntryBytes * images.size();
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int size = iconSizes[i];
        const char side = static_cast<char>(size >= 256 ? 0 : size); // 0 stands for 256
        out.append(side).append(side);
        out.append('\0').append('\0'); // no palette, reserved
        appendLittleEndian16(out, 1); // colour planes
        appendLittleEndian16(out, 32); // bits per pixel
        appendLittleEndian32(out, static_cast<quint32>(images[i].size()));
        appendLittleEndian32(out, offset);
        offset += images[i].size();
    }
    for (const QByteArray &image : images)
        out.append(image);
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fputs("usage: render_logo <source.svg> <output.png|output.ico> [size]\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString output = QString::fromLocal8Bit(argv[2]);

    if (output.endsWith(QLatin1String(".ico"), Qt::CaseInsensitive)) {
        const QByteArray icon = iconFile(argv[1]);
        QFile file(output);
        if (icon.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(icon) != icon.size()) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }

    const int size = argc > 3 ? QByteArray(argv[3]).toInt() : defaultSize;
    const QImage image = render(argv[1], size);
    if (image.isNull())
        return 1;
    if (!image.save(output)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
