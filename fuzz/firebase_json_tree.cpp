#include "platform/firebase/firebase_json_tree.h"

#include "fuzz_support.h"

#include <QJsonObject>

// The database tree's path operations, applied as a sequence of writes ("path\tjson" lines):
// what was written reads back as stored, and the tree keeps the database's form throughout.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QJsonValue root;
    std::string_view rest = fuzzBytes(data, size);
    while (!rest.empty()) {
        const auto [line, after] = splitFuzzInput(rest, "\n");
        rest = after;
        const auto [pathText, valueText] = splitFuzzInput(line, "\t");
        const QString pathString = QString::fromUtf8(pathText.data(), qsizetype(pathText.size()));
        const QStringList path = firebasejson::splitPath(pathString);
        for (const QString &segment : path)
            FUZZ_CHECK(!segment.isEmpty() && !segment.contains(u'/'));
        FUZZ_CHECK(firebasejson::splitPath(firebasejson::joinPath(path)) == path);

        const auto value
            = firebasejson::fromJson(QByteArray(valueText.data(), qsizetype(valueText.size())));
        if (!value)
            continue;
        FUZZ_CHECK(firebasejson::fromJson(firebasejson::toJson(*value)) == *value);
        const QJsonValue stored = firebasejson::normalized(*value);
        FUZZ_CHECK(firebasejson::normalized(stored) == stored);

        firebasejson::setAt(root, path, *value);
        FUZZ_CHECK(firebasejson::valueAt(root, path) == stored);
        FUZZ_CHECK(firebasejson::normalized(root) == root);
    }
    return 0;
}
