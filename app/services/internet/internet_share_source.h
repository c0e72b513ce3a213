#pragma once

#include "domain/internet_shared_file.h"
#include "domain/path_rules.h"
#include "domain/share_selection.h"

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

// The host's catalogue of one Internet share: a snapshot of the files the guest may request,
// each under a short identifier. Guests name identifiers only; host paths never leave here.
class InternetShareSource
{
public:
    // What cataloguing gathers before the source exists; built off the UI thread.
    struct Catalogue;

    static const QString fileGoneMessage;

    // Catalogues the selection off the UI thread. Fails with FileSystemError when the folder is
    // gone, nothing readable was found, or a path, listing or length cannot be read; no partial
    // catalogue is ever returned.
    static QCoro::Task<InternetShareSource> fromSelection(ShareSelection selection);

    // The manifest in catalogue order, identifiers f1, f2, ... without gaps; never empty.
    const QList<InternetSharedFile> &files() const { return m_files; }
    // The entry with this identifier, or none.
    const InternetSharedFile *file(const QString &id) const;
    // The manifest as the channel messages that carry it, made with the catalogue.
    const QList<QByteArray> &manifestMessages() const { return m_manifestMessages; }

    // The catalogued file from offset on, in chunks; the file is opened when the stream is first
    // awaited and read errors arrive on the stream as FileSystemError (with fileGoneMessage when
    // the file no longer exists). Throws InvalidArgumentError for an identifier that is not in the
    // catalogue.
    QCoro::AsyncGenerator<QByteArray> open(const QString &id, qint64 offset = 0) const;

private:
    explicit InternetShareSource(Catalogue catalogue);

    QList<InternetSharedFile> m_files;
    // Identifier to the file's real path, every link resolved, and to its place in m_files.
    QHash<QString, QString> m_paths;
    QHash<QString, qsizetype> m_positions;
    QList<QByteArray> m_manifestMessages;
};
