// Renders the logo's vector source to the PNG the application ships:
// render_logo <source.svg> <output.png> [size]
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

namespace {

constexpr int defaultSize = 512;

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fputs("usage: render_logo <source.svg> <output.png> [size]\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const int size = argc > 3 ? QByteArray(argv[3]).toInt() : defaultSize;
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
