/*
 * Encodes a file list as one or more JSON messages and, on the receiving side, joins such messages
 * back into a list. The builder packs encoded entries greedily into pages, and the assembly
 * accepts pages only in the order they were built. Its total, files and ids change together: a
 * first page with entries still to come sets them, later pages extend them, and completion or a
 * bad page clears them. Callers get a list only when it is whole.
 */
#include "services/internet/internet_peer_session_manifest.h"

#include "services/internet/internet_peer_session_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <stdexcept>

namespace {

QByteArray entryText(const InternetSharedFile &file)
{
    return QJsonDocument(file.toJson()).toJson(QJsonDocument::Compact);
}

QByteArray firstPage(const QByteArray &entries, std::optional<qsizetype> total)
{
    QByteArray text = "{\"type\":\"manifest\",\"files\":[" + entries + ']';
    // Without "total" the receiver takes the list as complete and waits for no further pages.
    if (total)
        text += ",\"total\":" + QByteArray::number(*total);
    return text + '}';
}

QByteArray laterPage(qsizetype offset, const QByteArray &entries)
{
    return "{\"type\":\"manifestPart\",\"offset\":" + QByteArray::number(offset) + ",\"files\":["
        + entries + "]}";
}

// Room for the entries of a page once the longest wrapper is written around them.
constexpr qsizetype wrapperBytes = 96;

} // namespace

namespace ManifestPages {

QByteArray withLanes(const QByteArray &firstMessage, int lanes)
{
    // Pages stay far enough below the channel's limit for this key.
    QByteArray message = firstMessage;
    // The last brace closes the outer object, so the key lands at its top level:
    // {"type":"manifest","files":[]} with 4 lanes ends in "files":[],"lanes":4}.
    message.insert(message.lastIndexOf('}'), ",\"lanes\":" + QByteArray::number(lanes));
    return message;
}

QList<QByteArray> build(const QList<InternetSharedFile> &files)
{
    QList<QByteArray> entries;
    entries.reserve(files.size());
    qsizetype allBytes = 0;
    for (const InternetSharedFile &file : files) {
        entries.append(entryText(file));
        // The extra byte is the comma between entries; counting one for the last entry too only
        // overestimates by a byte.
        allBytes += entries.last().size() + 1;
    }
    // With 64000 and 96 bytes, entries totalling up to 63904 go out as a single message. An empty
    // list also ends here, so a message always exists.
    if (allBytes + wrapperBytes <= pageBytes) {
        QByteArray joined;
        joined.reserve(allBytes);
        for (const QByteArray &entry : std::as_const(entries)) {
            if (!joined.isEmpty())
                joined += ',';
            joined += entry;
        }
        return {firstPage(joined, std::nullopt)};
    }

    QList<QByteArray> pages;
    QByteArray page;
    qsizetype pageStart = 0;
    const auto flush = [&](qsizetype next) {
        // The first flush writes the "manifest" with the whole count, the others a "manifestPart".
        // If entries 0 to 299 filled the first page, flush(300) makes the next one carry offset
        // 300.
        pages.append(pages.isEmpty() ? firstPage(page, files.size()) : laterPage(pageStart, page));
        page.clear();
        pageStart = next;
    };
    for (qsizetype index = 0; index < entries.size(); ++index) {
        const QByteArray &entry = entries.at(index);
        // Paths are bounded by the file system, so one entry always fits a page of its own.
        if (entry.size() + wrapperBytes > pageBytes)
            throw std::length_error("A catalogue entry does not fit one channel message.");
        // The page is closed before the entry that would overflow it; the 1 is the comma that
        // entry would need.
        if (!page.isEmpty() && page.size() + 1 + entry.size() + wrapperBytes > pageBytes)
            flush(index);
        if (!page.isEmpty())
            page += ',';
        page += entry;
    }
    // The loop leaves its last page unwritten, and that page holds at least one entry.
    flush(entries.size());
    return pages;
}

std::optional<QList<InternetSharedFile>> decodeFiles(const QJsonValue &files)
{
    QList<InternetSharedFile> decoded;
    if (files.isNull() || files.isUndefined())
        return decoded;
    if (!files.isArray())
        return std::nullopt;
    const QJsonArray array = files.toArray();
    decoded.reserve(array.size());
    QSet<QString> ids;
    for (const QJsonValue &entry : array) {
        if (!entry.isObject())
            return std::nullopt;
        try {
            decoded.append(InternetSharedFile::fromJson(entry.toObject()));
        } catch (const std::exception &) {
            return std::nullopt;
        }
        if (decoded.last().size() < 0)
            return std::nullopt;
        // Downloads are told apart by id; a list naming one twice cannot be served.
        if (ids.contains(decoded.last().id()))
            return std::nullopt;
        ids.insert(decoded.last().id());
    }
    return decoded;
}

} // namespace ManifestPages

std::optional<QList<InternetSharedFile>> ManifestAssembly::takeManifest(const QJsonObject &message)
{
    // Even a malformed manifest ends the assembly under way, so leftover parts of the older list
    // find no total and are ignored.
    drop();
    std::optional<QList<InternetSharedFile>> files
        = ManifestPages::decodeFiles(message.value(QLatin1String("files")));
    if (!files)
        return std::nullopt;
    const QJsonValue totalValue = message.value(QLatin1String("total"));
    if (totalValue.isUndefined())
        return files;
    const std::optional<qint64> total = PeerMessages::jsonInteger(totalValue);
    if (!total || *total < files->size() || *total > ManifestPages::maxEntries)
        return std::nullopt;
    if (*total == files->size())
        return files;
    m_total = total;
    m_files = std::move(*files);
    // Decoding finds repeated ids only within one page; these catch a repeat across pages.
    for (const InternetSharedFile &file : std::as_const(m_files))
        m_ids.insert(file.id());
    return std::nullopt;
}

std::optional<QList<InternetSharedFile>> ManifestAssembly::takePart(const QJsonObject &message)
{
    if (!m_total)
        return std::nullopt;
    const std::optional<qint64> offset
        = PeerMessages::jsonInteger(message.value(QLatin1String("offset")));
    std::optional<QList<InternetSharedFile>> files
        = ManifestPages::decodeFiles(message.value(QLatin1String("files")));
    // The offset must equal the count already held: after 300 files only offset 300 continues the
    // list, so a skipped or repeated page is noticed.
    if (!offset || *offset != m_files.size() || !files
        || m_files.size() + files->size() > *m_total) {
        drop();
        return std::nullopt;
    }
    for (InternetSharedFile &file : *files) {
        if (m_ids.contains(file.id())) {
            drop();
            return std::nullopt;
        }
        m_ids.insert(file.id());
        m_files.append(std::move(file));
    }
    if (m_files.size() < *m_total)
        return std::nullopt;
    QList<InternetSharedFile> complete = std::exchange(m_files, {});
    drop();
    return complete;
}

void ManifestAssembly::drop()
{
    m_total.reset();
    m_files.clear();
    m_ids.clear();
}
