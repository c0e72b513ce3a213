/*
 * Lets a test drive internet sharing without a network. scriptedSession ties a real
 * InternetPeerSession to a FakeDataChannel, and ScriptedHost speaks the host's messages into that
 * channel by emitting its received signals. FakeInternetSessionStarter and the dialogs of
 * FakeDownloadSaver record their arguments first and then suspend the caller on a Pending, so a
 * test can inspect a request before it decides the answer.
 */
#pragma once

#include "fakes/fake_data_channel.h"
#include "fakes/pending.h"
#include "services/files/download_saver.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_session_starter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <vector>

// Gives the same token on every call, so sessions made separately hold equal ones.
inline InternetJoinToken scriptedToken()
{
    return InternetJoinToken(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QByteArray(32, 'k'));
}

// A real session whose other side is played by the test: what the session sends is recorded
// on channel, and the test makes the peer speak by emitting the channel's signals.
inline std::unique_ptr<InternetPeerSession> scriptedSession(
    bool isHost, FakeDataChannel &channel, const QString &downloadFolder = {})
{
    auto session = std::make_unique<InternetPeerSession>(scriptedToken(), isHost,
        QDateTime::currentDateTimeUtc().addSecs(3600), std::make_unique<FakePeerConnection>(),
        InternetRecordCleanup {}, std::nullopt, downloadFolder);
    // Only the address is handed over: the caller keeps the channel and must keep it alive while
    // the session may use it.
    session->attachChannel(&channel);
    return session;
}

// The host's side of the protocol, spoken into a guest's channel.
struct ScriptedHost
{
    FakeDataChannel &channel;

    void manifest(const QList<InternetSharedFile> &files) const
    {
        QJsonArray entries;
        for (const InternetSharedFile &file : files)
            entries.append(file.toJson());
        text(QJsonObject {{"type", "manifest"}, {"files", entries}});
    }
    void fileStart(const QString &id, qint64 size) const
    {
        text(QJsonObject {{"type", "fileStart"}, {"id", id}, {"size", size}});
    }
    // A frame is one byte with the length of the id in UTF-8, the id itself, then the file's
    // bytes: id "f1" with "abc" gives 02 66 31 61 62 63. The single length byte limits an id to
    // 255 bytes; at 256 it would wrap to 0.
    void frame(const QString &id, const QByteArray &bytes) const
    {
        const QByteArray idBytes = id.toUtf8();
        Q_EMIT channel.binaryReceived(char(quint8(idBytes.size())) + idBytes + bytes);
    }
    void fileEnd(const QString &id) const { text(QJsonObject {{"type", "fileEnd"}, {"id", id}}); }
    void sessionClosed() const { text(QJsonObject {{"type", "sessionClosed"}}); }
    // Emits the signal at once, so directly connected slots have run when this returns, unlike the
    // queued delivery between linked channels.
    void text(const QJsonObject &message) const
    {
        Q_EMIT channel.textReceived(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
};

// Starts whose sessions the test hands over when it decides.
class FakeInternetSessionStarter : public InternetSessionStarter
{
public:
    using Answer = Pending<InternetPeerSession *>;

    struct Host
    {
        std::chrono::milliseconds lifetime;
        ShareSelection selection;
        std::optional<QString> password;
    };
    struct Join
    {
        InternetJoinToken token;
        QString password;
    };

    QCoro::Task<std::unique_ptr<InternetPeerSession>> host(std::chrono::milliseconds lifetime,
        ShareSelection selection, std::optional<QString> password) override
    {
        hosts.push_back({lifetime, std::move(selection), std::move(password)});
        co_return co_await answer();
    }
    QCoro::Task<std::unique_ptr<InternetPeerSession>> join(
        InternetJoinToken token, QString password) override
    {
        joins.push_back({std::move(token), std::move(password)});
        co_return co_await answer();
    }

    // The start asked last.
    Answer &current() { return *answers.back(); }

    std::vector<Host> hosts;
    std::vector<Join> joins;
    std::vector<std::shared_ptr<Answer>> answers;

private:
    // A raw pointer crosses the future and gains its owner only here. A test must therefore
    // resolve with a pointer that nothing else owns, and use each pointer once, or the session is
    // deleted twice.
    QCoro::Task<std::unique_ptr<InternetPeerSession>> answer()
    {
        auto pending = answers.emplace_back(std::make_shared<Answer>());
        co_return std::unique_ptr<InternetPeerSession>(co_await pending->wait());
    }
};

// A save dialog the test answers; every call records the file name and the received file.
class FakeDownloadSaver : public DownloadSaver
{
public:
    using Answer = Pending<bool>;

    struct Save
    {
        QString fileName;
        QString receivedPath;
        // True makes the call return the saved path, false makes it return nothing.
        std::shared_ptr<Answer> answer;
    };

    // Answered true: saved as "/saved/" + the file name.
    QCoro::Task<std::optional<QString>> saveDownloadedFile(
        QString fileName, QString completedTempFile) override
    {
        auto answer = std::make_shared<Answer>();
        // Built before the next line moves fileName into the record.
        const QString savedAs = QStringLiteral("/saved/") + fileName;
        saves.push_back({std::move(fileName), std::move(completedTempFile), answer});
        if (co_await answer->wait())
            co_return savedAs;
        co_return std::nullopt;
    }

    QCoro::Task<std::optional<QString>> chooseSaveFolder(int fileCount) override
    {
        auto answer = std::make_shared<FolderAnswer>();
        folderRequests.push_back({fileCount, answer});
        co_return co_await answer->wait();
    }

    // Answers at once and touches no disk: folder "/d" with "a/b.txt" returns "/d/a/b.txt", and
    // the received file stays where it was.
    QString saveIntoFolder(const QString &folder, const QString &relativePath,
        const QString &completedTempFile) override
    {
        savedIntoFolder.push_back({folder, relativePath, completedTempFile});
        return folder + QLatin1Char('/') + relativePath;
    }

    using FolderAnswer = Pending<std::optional<QString>>;
    struct FolderRequest
    {
        int fileCount;
        std::shared_ptr<FolderAnswer> answer;
    };
    struct FolderSave
    {
        QString folder;
        QString relativePath;
        QString receivedPath;
    };

    std::vector<Save> saves;
    std::vector<FolderRequest> folderRequests;
    std::vector<FolderSave> savedIntoFolder;
};
