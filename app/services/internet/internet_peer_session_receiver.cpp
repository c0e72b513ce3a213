#include "services/internet/internet_peer_session_receiver.h"

#include "domain/errors.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <optional>

struct InternetPeerReceiver::PendingDownload
{
    QPromise<InternetDownloadedFile> result;
    qint64 expectedSize = 0;
    // Set by "fileStart": the temporary file the frames go to.
    std::optional<QString> spoolPath;
    qint64 receivedBytes = 0;
};

InternetPeerReceiver::InternetPeerReceiver(
    QString downloadFolder, SendControl sendControl, PublishProgress publishProgress)
    : m_sendControl(std::move(sendControl))
    , m_publishProgress(std::move(publishProgress))
    , m_spool(std::make_unique<DownloadSpool>(std::move(downloadFolder)))
{
}

InternetPeerReceiver::~InternetPeerReceiver() = default;

QFuture<InternetDownloadedFile> InternetPeerReceiver::request(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        throw StateError(QStringLiteral("This file is already downloading."));
    auto pending = std::make_shared<PendingDownload>();
    pending->expectedSize = file.size();
    pending->result.start();
    QFuture<InternetDownloadedFile> result = pending->result.future();
    m_pendingDownloads.insert(file.id(), pending);
    try {
        m_sendControl(
            PeerMessages::controlMessage(QStringLiteral("requestFile"), {{"id", file.id()}}));
    } catch (...) {
        // Nothing was asked of the host, so the user may try again at once.
        m_pendingDownloads.remove(file.id());
        throw;
    }
    return result;
}

void InternetPeerReceiver::pause(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        m_sendControl(
            PeerMessages::controlMessage(QStringLiteral("pauseFile"), {{"id", file.id()}}));
}

void InternetPeerReceiver::resume(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        m_sendControl(
            PeerMessages::controlMessage(QStringLiteral("resumeFile"), {{"id", file.id()}}));
}

void InternetPeerReceiver::handleFileStart(const QString &id, qint64 size)
{
    const auto pending = m_pendingDownloads.value(id);
    if (!pending)
        return;
    if (pending->spoolPath)
        m_spool->discard(*pending->spoolPath);
    pending->expectedSize = size;
    pending->receivedBytes = 0;
    try {
        pending->spoolPath = m_spool->begin();
    } catch (...) {
        m_pendingDownloads.remove(id);
        pending->result.setException(std::current_exception());
        pending->result.finish();
        return;
    }
    m_publishProgress({id, 0, size});
}

void InternetPeerReceiver::handleFrame(const QByteArray &frame)
{
    if (frame.isEmpty())
        return;
    const auto idLength = qsizetype(quint8(frame.at(0)));
    if (idLength == 0 || frame.size() <= idLength)
        return;
    const QString id = QString::fromUtf8(frame.constData() + 1, idLength);
    const auto pending = m_pendingDownloads.value(id);
    if (!pending || !pending->spoolPath)
        return;
    const qsizetype offset = 1 + idLength;
    pending->receivedBytes += frame.size() - offset;
    m_spool->append(*pending->spoolPath, frame, offset);
    m_publishProgress({id, pending->receivedBytes, pending->expectedSize});
}

void InternetPeerReceiver::handleFileEnd(const QString &id)
{
    const auto pending = m_pendingDownloads.take(id);
    if (!pending)
        return;
    if (!pending->spoolPath) {
        // Without "fileStart" nothing arrived: only an empty file can be complete.
        try {
            pending->spoolPath = m_spool->begin();
        } catch (...) {
            pending->result.setException(std::current_exception());
            pending->result.finish();
            return;
        }
    }
    m_publishProgress({id, pending->receivedBytes, pending->expectedSize});
    if (pending->receivedBytes != pending->expectedSize) {
        m_spool->discard(*pending->spoolPath);
        pending->result.setException(std::make_exception_ptr(
            StateError(QStringLiteral("The transfer ended before the complete file arrived."))));
        pending->result.finish();
        return;
    }
    finishDownload(pending);
}

QCoro::Task<> InternetPeerReceiver::finishDownload(std::shared_ptr<PendingDownload> pending)
{
    const QString path = *pending->spoolPath;
    try {
        co_await m_spool->finish(path);
    } catch (...) {
        pending->result.setException(std::current_exception());
        pending->result.finish();
        co_return;
    }
    pending->result.addResult(InternetDownloadedFile {path, pending->receivedBytes});
    pending->result.finish();
}

void InternetPeerReceiver::failPendingDownloads()
{
    const auto pending = std::exchange(m_pendingDownloads, {});
    for (const auto &download : pending) {
        if (download->spoolPath)
            m_spool->discard(*download->spoolPath);
        download->result.setException(
            std::make_exception_ptr(StateError(QStringLiteral("The session was closed."))));
        download->result.finish();
    }
}
