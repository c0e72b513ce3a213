#pragma once

#include "domain/internet_shared_file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <optional>

// The file list on the data channel. A list that fits one message travels as one "manifest";
// a longer one as a "manifest" carrying the first page and the whole count ("total"), followed
// by "manifestPart" pages, each small enough for one channel message.
namespace ManifestPages {

// The most UTF-8 bytes of one page's message; below the channel's message limit.
inline constexpr qsizetype pageBytes = 64000;
// The longest list a guest assembles (a catalogue entry costs the guest a few hundred bytes).
inline constexpr qint64 maxEntries = 1000000;

// The messages that carry files, in the order they are sent. Built once per share, off the UI
// thread: for 100,000 files this is several megabytes of JSON.
QList<QByteArray> build(const QList<InternetSharedFile> &files);

// The first message of a list with the number of lanes the host opens for each guest
// ("lanes"), which also says that it serves parts of files.
QByteArray withLanes(const QByteArray &firstMessage, int lanes);

// A list decoded from a "files" array: every element a shared-file object and every id used
// once, or nothing (a missing or null array is the empty list).
std::optional<QList<InternetSharedFile>> decodeFiles(const QJsonValue &files);

} // namespace ManifestPages

// The guest's side: collects the pages of one list and hands it over once it is complete. A
// page that does not continue the list it belongs to drops the list; the shown list stays.
class ManifestAssembly
{
public:
    // A "manifest": the complete list, or nothing while pages are still to come or when the
    // message is malformed.
    std::optional<QList<InternetSharedFile>> takeManifest(const QJsonObject &message);
    // A "manifestPart": the complete list once its last page arrived.
    std::optional<QList<InternetSharedFile>> takePart(const QJsonObject &message);

private:
    void drop();

    std::optional<qint64> m_total;
    QList<InternetSharedFile> m_files;
    QSet<QString> m_ids;
};
