#include "domain/errors.h"
#include "fakes/task_waiter.h"
#include "services/internet/download_spool_area.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_spool.h"
#include "support/partial_downloads.h"
#include "support/state_error_text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString shareId = QStringLiteral("share-one");

QDateTime inAnHour()
{
    return QDateTime::currentDateTimeUtc().addSecs(3600);
}

QByteArray content(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

QByteArray frameOf(const QString &id, const QByteArray &payload)
{
    const QByteArray idBytes = id.toUtf8();
    return char(idBytes.size()) + idBytes + payload;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Copies a tree as a process killed while holding it leaves it: the files, without the lock.
void copyTree(const QString &from, const QString &to)
{
    QDirIterator it(
        from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

QStringList treeOf(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(it.next().mid(folder.size()));
    names.sort();
    return names;
}

} // namespace

TEST(KeptDownloadArea, BelongsToOneProcessAtATimeAndGoesWithANormalExit)
{
    QTemporaryDir folder;
    auto first = KeptDownloadArea::claim(folder.path(), shareId, inAnHour());
    ASSERT_TRUE(first);
    EXPECT_FALSE(KeptDownloadArea::claim(folder.path(), shareId, inAnHour()))
        << "a second guest of the same share would write into the first one's files";
    const auto other
        = KeptDownloadArea::claim(folder.path(), QStringLiteral("share-two"), inAnHour());
    EXPECT_TRUE(other);
    EXPECT_NE(first->partialPath("f1", 10), first->partialPath("f1", 11));
    EXPECT_NE(first->partialPath("f1", 10), first->partialPath("f2", 10));
    EXPECT_FALSE(first->partialPath("../../x", 1).contains(QStringLiteral("..")))
        << "a file identifier from the host became part of a path";
    ASSERT_TRUE(writeFile(first->partialPath("f1", 10), "12345"));

    first.reset();
    const QStringList left = treeOf(folder.path());
    EXPECT_FALSE(left.join(' ').contains(QStringLiteral(".part"))) << left.join(' ').toStdString();
    EXPECT_TRUE(KeptDownloadArea::claim(folder.path(), shareId, inAnHour()));
}

// What a killed guest left is kept while its share lives and nobody holds it; an area in use,
// or one whose share lives on, is never swept.
TEST(KeptDownloadArea, SweepRemovesOnlyWhatAKilledGuestLeftOfAnEndedShare)
{
    struct Case
    {
        const char *name;
        QDateTime shareEnd;
        bool stillHeld;
        bool swept;
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Case cases[] = {
        {"share lives, guest killed", now.addSecs(600), false, false},
        {"share ended, guest killed", now.addSecs(-1), false, true},
        {"share ended, guest still running", now.addSecs(-1), true, false},
        {"share lives, guest still running", now.addSecs(600), true, false},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir running;
        QTemporaryDir left;
        auto area = KeptDownloadArea::claim(running.path(), shareId, testCase.shareEnd);
        ASSERT_TRUE(area);
        ASSERT_TRUE(writeFile(area->partialPath("f1", 100), content(40)));
        copyTree(running.path(), left.path());
        const QString folder = testCase.stillHeld ? running.path() : left.path();

        KeptDownloadArea::sweepEnded(folder, now);
        EXPECT_EQ(partialDownloadsIn(folder).isEmpty(), testCase.swept);
        if (!testCase.stillHeld) {
            // The one left behind is free to be taken over while it lives.
            EXPECT_TRUE(KeptDownloadArea::claim(folder, shareId, testCase.shareEnd));
        }
    }
}

// A receiver whose share has a kept area, fed as the host's messages arrive.
class KeptDownloadTest : public ::testing::Test
{
protected:
    void start()
    {
        receiver = std::make_unique<InternetPeerReceiver>(
            std::make_unique<DownloadSpool>(folder.path()),
            KeptDownloadArea::claim(folder.path(), shareId, inAnHour()),
            [this](int, const QString &json) {
                sent.append(QJsonDocument::fromJson(json.toUtf8()).object());
            },
            [](const InternetDownloadProgress &) {});
        receiver->setChannelOpen(true);
    }

    // What an earlier run of this guest left of the file: its first bytes, in its kept area.
    // With a note, only the bytes it names are the earlier run's; the rest of the file is
    // whatever the disk gives.
    void leaveFromAnEarlierRun(const InternetSharedFile &file, const QByteArray &bytes,
        const std::optional<QByteArray> &note = std::nullopt)
    {
        auto area = KeptDownloadArea::claim(folder.path(), shareId, inAnHour());
        ASSERT_TRUE(area);
        const QString path = area->partialPath(file.id(), file.size());
        ASSERT_TRUE(writeFile(path, bytes));
        if (note) {
            ASSERT_TRUE(writeFile(path + ".held", *note));
        }
        // As a killed process leaves it: the area's files stay, its lock goes.
        QTemporaryDir copy;
        copyTree(folder.path(), copy.path());
        area.reset();
        copyTree(copy.path(), folder.path());
    }

    QByteArray received(QFuture<InternetDownloadedFile> &done)
    {
        if (!waitUntil([&] { return done.isFinished(); }, 20s))
            return "(not finished)";
        QFile file(done.result().path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }

    QTemporaryDir folder;
    std::unique_ptr<InternetPeerReceiver> receiver;
    QList<QJsonObject> sent;
};

// offset is what the host says it resumed from, none for a host that knows no resume.
TEST_F(KeptDownloadTest, ADownloadAnEarlierRunLeftContinuesFromItsBytesOrStartsOver)
{
    struct Case
    {
        const char *name;
        qsizetype left;
        bool hostResumes;
        qsizetype askedOffset;
    };
    constexpr qsizetype size = 300 * 1024;
    const Case cases[] = {
        {"host resumes", 120 * 1024 + 7, true, 120 * 1024 + 7},
        {"host knows no resume", 120 * 1024 + 7, false, 120 * 1024 + 7},
        {"left file longer than the listed one", size + 1, true, 0},
        {"nothing left", 0, true, 0},
    };
    const QByteArray whole = content(size);
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        receiver.reset();
        sent.clear();
        const InternetSharedFile file("f1", "big.bin", "big.bin", size);
        if (testCase.left > 0)
            leaveFromAnEarlierRun(
                file, testCase.left <= size ? whole.left(testCase.left) : whole + 'x');
        start();
        QFuture<InternetDownloadedFile> done = receiver->request(file);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].value("type").toString(), "requestFile");
        EXPECT_EQ(sent[0].value("offset").toInteger(0), testCase.askedOffset);

        const qsizetype from = testCase.hostResumes ? testCase.askedOffset : 0;
        receiver->handleFileStart(file.id(), size, from);
        for (qsizetype at = from; at < size; at += 64 * 1024)
            receiver->handleFrame(frameOf(file.id(), whole.mid(at, 64 * 1024)));
        receiver->handleFileEnd(file.id());
        EXPECT_EQ(received(done), whole);
    }
}

TEST_F(KeptDownloadTest, AStopOnPurposeLeavesNoPartOfTheFile)
{
    start();
    const InternetSharedFile file("f1", "big.bin", "big.bin", 1000);
    QFuture<InternetDownloadedFile> done = receiver->request(file);
    receiver->handleFileStart(file.id(), file.size());
    receiver->handleFrame(frameOf(file.id(), content(400)));
    ASSERT_TRUE(waitUntil([&] { return !partialDownloadsIn(folder.path()).isEmpty(); }));

    receiver.reset();
    EXPECT_EQ(partialDownloadsIn(folder.path()), QStringList());
}

TEST_F(KeptDownloadTest, AHostThatGoesOnFromAnotherPlaceFailsTheDownload)
{
    const InternetSharedFile file("f1", "big.bin", "big.bin", 4000);
    leaveFromAnEarlierRun(file, content(1000));
    start();
    QFuture<InternetDownloadedFile> done = receiver->request(file);
    receiver->handleFileStart(file.id(), file.size(), 500);
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureTextOf(done),
        "The host went on with this file from another place than the one asked for; the "
        "download was stopped.");
    // Nothing of it is kept: the host cannot be trusted with what it would add to it.
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(folder.path()).isEmpty(); }));
}

// Spread over several connections, a killed run leaves parts of the file here and there; the
// next run asks only for what its note does not name.
TEST_F(KeptDownloadTest, ADownloadInPartsContinuesWithTheBytesItsNoteNames)
{
    constexpr qsizetype size = 300 * 1024;
    const QByteArray whole = content(size);
    const InternetSharedFile file("f1", "big.bin", "big.bin", size);
    QByteArray left = whole;
    // What the disk held between the named parts is not the file's.
    left.replace(100 * 1024, 100 * 1024, QByteArray(100 * 1024, 'z'));
    leaveFromAnEarlierRun(file, left, "0-102400,204800-307200");
    start();
    receiver->setPartsServed(true);
    QFuture<InternetDownloadedFile> done = receiver->request(file);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("offset").toInteger(-1), 100 * 1024);
    EXPECT_EQ(sent[0].value("length").toInteger(-1), 100 * 1024);

    receiver->handleFileStart(file.id(), size, 100 * 1024, 100 * 1024);
    receiver->handleFrame(frameOf(file.id(), whole.mid(100 * 1024, 100 * 1024)));
    receiver->handleFileEnd(file.id());
    EXPECT_EQ(received(done), whole);
}
