#include "services/internet/internet_peer_session.h"

#include "domain/errors.h"
#include "fakes/fake_data_channel.h"
#include "fakes/task_waiter.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>

// One side of a peer session (the first byte picks host or guest) facing a peer that sends
// whatever it likes over the fake channel. The rest of the input is a script of steps, each a
// letter and its payload up to the next "\n~":
//   T<text>  a text message      B<bytes>  a binary message
//   D<n>     the guest downloads file n of its list; P<n> pauses it, R<n> resumes it
//   O / C    the channel opens / closes
namespace {

constexpr std::string_view stepSeparator = "\n~";
// Rounds of the event loop after each step, so that the session's answers and the host's
// reads on worker threads come in before the next step.
constexpr int drainRounds = 6;
constexpr int drainWaitMsecs = 20;

struct Fixture
{
    QTemporaryDir shareDir;
    QTemporaryDir cacheDir;
    std::optional<InternetShareSource> source;
    QHash<QString, qint64> sizes;
};

Fixture &fixture()
{
    static Fixture *made = [] {
        fuzzApplication();
        auto *f = new Fixture;
        writeFuzzFixture(f->shareDir.filePath("a.txt"), "alpha");
        writeFuzzFixture(f->shareDir.filePath("docs/b.bin"), QByteArray(70000, 'b'));
        writeFuzzFixture(f->shareDir.filePath("empty.txt"), {});
        f->source = awaitTask(InternetShareSource::fromSelection(
            ShareSelection::fromOriginalFolder(f->shareDir.path())));
        for (const InternetSharedFile &file : f->source->files())
            f->sizes.insert(file.id(), file.size());
        return f;
    }();
    return *made;
}

InternetJoinToken token()
{
    return InternetJoinToken(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QByteArray(32, 'k'));
}

void drain()
{
    for (int round = 0; round < drainRounds; ++round) {
        QThreadPool::globalInstance()->waitForDone(drainWaitMsecs);
        QCoreApplication::processEvents(QEventLoop::AllEvents, drainWaitMsecs);
    }
}

// What the host sent: frames only for files of its catalogue, and never more bytes of a file
// than it has times the number of times it was asked for.
void checkHostSent(const FakeDataChannel &channel, const QHash<QString, int> &requests)
{
    QHash<QString, qint64> sent;
    for (const FakeDataChannel::Sent &message : channel.sent) {
        if (message.text)
            continue;
        FUZZ_CHECK(!message.bytes.isEmpty());
        const int idLength = quint8(message.bytes[0]);
        FUZZ_CHECK(message.bytes.size() >= 1 + idLength);
        const QString id = QString::fromUtf8(message.bytes.mid(1, idLength));
        FUZZ_CHECK(fixture().sizes.contains(id));
        sent[id] += message.bytes.size() - 1 - idLength;
    }
    for (auto it = sent.begin(); it != sent.end(); ++it)
        FUZZ_CHECK(it.value() <= fixture().sizes.value(it.key()) * requests.value(it.key()));
}

// The files a guest's text asks for, read as the session reads it: as text, where bytes that are
// not UTF-8 have become replacement characters.
void countRequest(const QString &text, QHash<QString, int> &requests)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.value(QLatin1String("type")) == QLatin1String("requestFile"))
        ++requests[message.value(QLatin1String("id")).toString()];
}

void checkGuestList(const QList<InternetSharedFile> &files)
{
    QSet<QString> ids;
    for (const InternetSharedFile &file : files) {
        FUZZ_CHECK(file.size() >= 0);
        FUZZ_CHECK(!ids.contains(file.id()));
        ids.insert(file.id());
    }
}

struct Download
{
    InternetSharedFile file;
    std::shared_ptr<TaskOutcome<InternetDownloadedFile>> outcome;
};

void checkDownloads(const std::vector<Download> &downloads)
{
    for (const Download &download : downloads) {
        if (!download.outcome->done || !download.outcome->value)
            continue;
        // A completed download holds exactly the bytes its list entry announced.
        const InternetDownloadedFile &done = *download.outcome->value;
        FUZZ_CHECK(done.size == download.file.size());
        FUZZ_CHECK(QFileInfo(done.path).size() == done.size);
    }
}

void step(char kind, const QByteArray &payload, InternetPeerSession &session,
    FakeDataChannel &channel, std::vector<Download> &downloads, QHash<QString, int> &requests)
{
    const QList<InternetSharedFile> files = session.files();
    const auto chosen = [&]() -> const InternetSharedFile * {
        if (files.isEmpty())
            return nullptr;
        return &files[(payload.isEmpty() ? 0 : quint8(payload[0])) % files.size()];
    };
    switch (kind) {
    case 'T':
        countRequest(QString::fromUtf8(payload), requests);
        Q_EMIT channel.textReceived(QString::fromUtf8(payload));
        break;
    case 'B':
        Q_EMIT channel.binaryReceived(payload);
        break;
    case 'D':
        if (!session.isHost() && chosen())
            downloads.push_back({*chosen(), startTask(session.download(*chosen()))});
        break;
    case 'P':
    case 'R':
        // Refused with StateError while the channel is not open, which the screen catches.
        try {
            if (chosen() && kind == 'P')
                session.pauseDownload(*chosen());
            else if (chosen())
                session.resumeDownload(*chosen());
        } catch (const StateError &) {
            FUZZ_CHECK(channel.state() != DataChannelState::Open);
        }
        break;
    case 'O':
        channel.setState(DataChannelState::Open);
        break;
    case 'C':
        channel.setState(DataChannelState::Closed);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Fixture &f = fixture();
    const bool isHost = data[0] % 2 == 0;
    FakeDataChannel channel;
    const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    std::optional<InternetShareSource> source;
    if (isHost)
        source = f.source;
    auto session = std::make_unique<InternetPeerSession>(token(), isHost, expiresAt,
        std::make_unique<FakePeerConnection>(), InternetRecordCleanup {}, source,
        f.cacheDir.path());
    if (isHost)
        session->publishFiles(f.source->files());
    session->attachChannel(&channel);
    channel.setState(DataChannelState::Open);
    drain();

    std::vector<Download> downloads;
    QHash<QString, int> requests;
    std::string_view rest = fuzzBytes(data + 1, size - 1);
    while (!rest.empty()) {
        const auto [piece, after] = splitFuzzInput(rest, stepSeparator);
        rest = after;
        if (piece.empty())
            continue;
        step(piece[0], QByteArray(piece.data() + 1, qsizetype(piece.size() - 1)), *session, channel,
            downloads, requests);
        drain();
        if (!isHost)
            checkGuestList(session->files());
    }
    if (isHost)
        checkHostSent(channel, requests);
    checkDownloads(downloads);

    session.reset();
    drain();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // Each input starts with an empty download folder.
    QDir cache(f.cacheDir.path());
    cache.removeRecursively();
    QDir().mkpath(f.cacheDir.path());
    return 0;
}
