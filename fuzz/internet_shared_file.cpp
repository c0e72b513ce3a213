#include "domain/internet_shared_file.h"

#include "fuzz_support.h"

#include <QJsonDocument>

// A manifest entry as a host sends it: refused with JsonTypeError or read exactly, so that
// writing it back gives the same entry. (Its size is judged with the whole list, not here.)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(fuzzByteArray(data, size));
    if (!document.isObject())
        return 0;
    try {
        const InternetSharedFile file = InternetSharedFile::fromJson(document.object());
        FUZZ_CHECK(InternetSharedFile::fromJson(file.toJson()) == file);
    } catch (const JsonTypeError &) {
    }
    return 0;
}
