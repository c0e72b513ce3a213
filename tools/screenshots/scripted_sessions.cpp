/*
 * Builds real InternetPeerSession objects over fake channels and plays the remote side by emitting
 * the channels' received signals. make() creates a session and keeps its channel; hostSession()
 * and guestSession() then bring it to the wanted state. Later messages go through guestChannel,
 * which each new guest session replaces, so a guest session must exist before any of them is sent.
 */
#include "scripted_sessions.h"

#include "fakes/fake_data_channel.h"
#include "services/internet/internet_peer_session.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <deque>
#include <memory>

namespace scripted {
namespace {

// Channels outlive every session of the run; a session only watches its channel.
std::deque<std::unique_ptr<FakeDataChannel>> channels;
FakeDataChannel *guestChannel = nullptr;

const QList<InternetSharedFile> &catalogue()
{
    static const QList<InternetSharedFile> files {
        {"f1", "Itinerary.pdf", "Trip/Itinerary.pdf", 482133},
        {"f2", "Harbour at dusk.mov", "Trip/Videos/Harbour at dusk.mov", 10485760},
        {"f3", "Receipts.xlsx", "Trip/Receipts.xlsx", 23817},
    };
    return files;
}

InternetJoinToken token()
{
    return InternetJoinToken(QStringLiteral("q7Lw0ZcR2mYv8NfT4bKx1A"),
        QByteArray::fromHex("8d1f4c2a9e0b7d36f5a1c8e2b4d09f7a6c3e1b5d8f2a4c6e9b0d3f5a7c1e2b4d"));
}

QString incomingFolder()
{
    // Static, so guest sessions share one folder, which is removed when the program ends.
    static QTemporaryDir folder;
    return folder.path();
}

InternetPeerSession *make(bool isHost, bool connected)
{
    auto &channel = *channels.emplace_back(std::make_unique<FakeDataChannel>());
    auto *session = new InternetPeerSession(token(), isHost,
        QDateTime::currentDateTimeUtc().addSecs(3600), std::make_unique<FakePeerConnection>(),
        InternetRecordCleanup {}, std::nullopt, isHost ? QString() : incomingFolder());
    // Keeps the QML engine's garbage collector from deleting a session that C++ code still uses.
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    session->attachChannel(&channel);
    session->setState(
        isHost ? InternetConnectionState::WaitingForPeer : InternetConnectionState::Connecting);
    // Opened only after the channel is attached and the first state set, so the session meets the
    // opening as a change.
    if (connected)
        channel.setState(DataChannelState::Open);
    if (!isHost)
        guestChannel = &channel;
    return session;
}

void sendText(const QJsonObject &message)
{
    Q_EMIT guestChannel->textReceived(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

} // namespace

QObject *hostSession(bool connected)
{
    InternetPeerSession *session = make(true, connected);
    session->publishFiles(catalogue());
    // A connected share shows its guest in the list of guests.
    if (connected)
        Q_EMIT channels.back()->textReceived(QStringLiteral(
            R"({"type":"hello","guestId":"screenshot-guest","device":"Firefox on Android"})"));
    return session;
}

QObject *guestSession(bool connected, bool withFiles)
{
    InternetPeerSession *session = make(false, connected);
    if (withFiles) {
        QJsonArray files;
        for (const InternetSharedFile &file : catalogue())
            files.append(file.toJson());
        sendText({{"type", "manifest"}, {"files", files}});
    }
    return session;
}

void startSending(const QString &id, qint64 size, qint64 sentBytes)
{
    sendText({{"type", "fileStart"}, {"id", id}, {"size", size}});
    const QByteArray idBytes = id.toUtf8();
    // The frame is one byte for the length of the id, the id, then the data: for "f2" that is 2,
    // 'f', '2' and sentBytes zeros. The single length byte limits an id to 255 bytes of UTF-8.
    Q_EMIT guestChannel->binaryReceived(
        char(quint8(idBytes.size())) + idBytes + QByteArray(sentBytes, '\0'));
}

void endFile(const QString &id)
{
    sendText({{"type", "fileEnd"}, {"id", id}});
}

void closeSession()
{
    sendText({{"type", "sessionClosed"}});
}

} // namespace scripted
