/*
 * Runs the command line receiver against a fake host over two linked fake channels and checks what
 * lands in the output folder, what is refused and what is printed. The host sends a manifest and
 * answers each request for a file, while the fixture's receive() joins host, session and receiver
 * and keeps the ids that were asked for. Most checks compare the tree below the output folder with
 * an expected map, so an extra file fails a test as much as a missing one. The last tests call
 * placeReceivedFile directly, for obstacles that turn up late and for a move between file systems.
 */
#include "domain/errors.h"
#include "fakes/fake_data_channel.h"
#include "fakes/task_waiter.h"
#include "received_files.h"
#include "services/files/received_file_placement.h"
#include "share_receiver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

struct Offered
{
    QString relativePath;
    QByteArray bytes;
};

// A host that offers whatever file list a test gives it, paths included, and serves each
// requested file in one frame.
class FakeHost : public QObject
{
public:
    FakeHost(FakeDataChannel &channel, QList<Offered> files)
        : m_channel(channel)
        , m_files(std::move(files))
    {
        // Passing this as the context ends the connection together with the host. Messages of
        // other types get no answer.
        connect(&channel, &DataChannel::textReceived, this, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("type") == QLatin1String("requestFile"))
                serve(message.value("id").toString());
        });
    }

    void sendManifest()
    {
        QJsonArray entries;
        for (qsizetype i = 0; i < m_files.size(); ++i) {
            const Offered &file = m_files.at(i);
            // The relative path goes out exactly as the test gave it, even if it is absolute or
            // climbs out of the folder. The name is the part after the last slash: a.txt for
            // docs/a.txt, and nothing for trailing/.
            entries.append(
                QJsonObject {{"id", idOf(i)}, {"name", file.relativePath.section(u'/', -1)},
                    {"relativePath", file.relativePath}, {"size", file.bytes.size()}});
        }
        m_channel.sendText(QString::fromUtf8(QJsonDocument(
            QJsonObject {{"type", "manifest"},
                {"files", entries}}).toJson(QJsonDocument::Compact)));
    }

    // Ids in the order they were asked for, which tells a file refused beforehand from one dropped
    // after its download.
    QStringList requested;

private:
    // Ids count from 1, so index 0 is f1. serve() reverses this with mid(1) and minus 1, so the
    // two must change together.
    static QString idOf(qsizetype index) { return QStringLiteral("f%1").arg(index + 1); }

    // The id is taken by value because the coroutine can be suspended at co_await, when the
    // caller's temporary string is already gone.
    QCoro::Task<> serve(QString id)
    {
        requested.append(id);
        const QByteArray bytes = m_files.at(id.mid(1).toInt() - 1).bytes;
        m_channel.sendText(QStringLiteral(R"({"type":"fileStart","id":"%1","size":%2})")
                               .arg(id)
                               .arg(bytes.size()));
        // An empty file has a start and an end but no binary frame. A frame is one byte for the
        // length of the id, the id, then the content: for f1 that is the byte 2, the two
        // characters and the file's bytes.
        if (!bytes.isEmpty())
            co_await m_channel.sendBinary(char(id.size()) + id.toUtf8() + bytes);
        m_channel.sendText(QStringLiteral(R"({"type":"fileEnd","id":"%1"})").arg(id));
    }

    FakeDataChannel &m_channel;
    QList<Offered> m_files;
};

// An ASSERT that fails here leaves only this helper, and the calling test goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Hidden and system entries are listed too, so that a hidden temporary file or a dangling link
// can't go unnoticed.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Every file below root with its content.
std::map<QString, QByteArray> filesBelow(const QString &root)
{
    std::map<QString, QByteArray> files;
    // Links to folders are not followed, so nothing behind a link appears in the map. Empty
    // folders don't appear either, and the tests look for those with entriesOf.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        file.open(QIODevice::ReadOnly);
        files[QDir(root).relativeFilePath(file.fileName())] = file.readAll();
    }
    return files;
}

class ShareReceiverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        // Both folders lie inside work, so a file that climbs one level out of the output folder
        // lands where a test can see it and is removed with the rest.
        output = work.filePath("out");
        cache = work.filePath("cache");
        ASSERT_TRUE(QDir().mkpath(output));
    }

    // Joins a guest session to a host offering files and runs a receive to its end.
    int receive(const QList<Offered> &files, const QStringList &requested = {})
    {
        // The channels are declared before the session and the host that use them, so they are
        // destroyed after them.
        FakeDataChannel hostChannel;
        FakeDataChannel guestChannel;
        FakeDataChannel::link(hostChannel, guestChannel);
        // The share ends an hour from now, so it can't expire during a test.
        InternetPeerSession session(
            InternetJoinToken(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QByteArray(32, 'k')), false,
            QDateTime::currentDateTimeUtc().addSecs(3600), std::make_unique<FakePeerConnection>(),
            InternetRecordCleanup {}, std::nullopt, cache);
        session.attachChannel(&guestChannel);
        FakeHost host(hostChannel, files);
        hostChannel.setState(DataChannelState::Open);
        guestChannel.setState(DataChannelState::Open);
        // The manifest is sent once, so the session must be attached and both channels open by
        // now.
        host.sendManifest();
        ShareReceiver receiver(session, output, requested, cache, out, err, false);
        const auto status = awaitTask(receiver.run());
        // The host is gone when this returns, so its list is copied out. Each call replaces the
        // list, while out and err keep collecting text over several calls.
        requestedIds = host.requested;
        return status;
    }

    QTemporaryDir work;
    QString output;
    QString cache;
    std::ostringstream out;
    std::ostringstream err;
    QStringList requestedIds;
};

TEST_F(ShareReceiverTest, PathsFromThePeerStayInsideTheFolderAndReplaceNothing)
{
    // The user's own file, already there under a name that the host offers as well.
    QFile kept(QDir(output).filePath("kept.txt"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("mine");
    kept.close();

    // The order of the rows matters, since a path is also judged against those accepted before it.
    // Readme.txt comes first and so README.txt is refused, docs/a.txt rules out the folder Docs,
    // and node as a file rules out node/child.txt.
    const struct
    {
        QString relativePath;
        // Where it lands, or the reason it is refused.
        const char *outcome;
    } cases[] = {
        {"../escape.txt", "\"..\" part"},
        {"/etc/absolute.txt", "absolute"},
        {"C:/drive.txt", "drive letter"},
        {"C:drive.txt", "drive letter"},
        {"back\\slash.txt", "backslash"},
        {"a//b.txt", "empty"},
        {"./dot.txt", "\".\""},
        {"trailing/", "empty"},
        {QStringLiteral("bell\a.txt"), "control character"},
        {QStringLiteral("line\nbreak.txt"), "control character"},
        {"", "empty"},
        {"Readme.txt", "=Readme.txt"},
        {"README.txt", "only in letter case"},
        {"docs/a.txt", "=docs/a.txt"},
        {"Docs/b.txt", "only in letter case"},
        {"node", "=node"},
        {"node/child.txt", "both a file and a folder"},
        {"kept.txt", "=kept (2).txt"},
        {"deep/er/.hidden", "=deep/er/.hidden"},
        {"empty.bin", "=empty.bin"},
    };
    QList<Offered> offered;
    std::map<QString, QByteArray> expected {{"kept.txt", "mine"}};
    for (const auto &c : cases) {
        // The content is made from the path, so a file saved under another file's name shows up as
        // wrong content.
        const QByteArray bytes
            = c.relativePath == "empty.bin" ? QByteArray() : c.relativePath.toUtf8() + " bytes";
        offered.append({c.relativePath, bytes});
        // A leading = marks the place where the file lands. Without it, the text is part of the
        // reason expected in the error line.
        if (c.outcome[0] == '=')
            expected[QString::fromUtf8(c.outcome + 1)] = bytes;
    }

    EXPECT_EQ(receive(offered), ShareReceiver::someMissing);
    EXPECT_EQ(filesBelow(output), expected);
    // If ../escape.txt were followed, it would appear here beside the two folders.
    EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList({"cache", "out"}));
    const QString errors = QString::fromStdString(err.str());
    const QStringList errorLines = errors.split(u'\n');
    for (const auto &c : cases) {
        if (c.outcome[0] == '=')
            continue;
        // Control characters are shown escaped, so that the message itself stays one line.
        QString shown = c.relativePath;
        shown.replace(u'\a', QStringLiteral("\\x07")).replace(u'\n', QStringLiteral("\\x0a"));
        const QString start = "tavilo-share: Refused \"" + shown + "\": ";
        // Path and reason must be on the same line, so a reason printed for another file doesn't
        // count.
        const bool reported
            = std::any_of(errorLines.begin(), errorLines.end(), [&](const QString &line) {
                  return line.startsWith(start) && line.contains(c.outcome);
              });
        EXPECT_TRUE(reported) << start.toStdString() << c.outcome << "\n" << errors.toStdString();
    }
    // The map also holds kept.txt, which was there before: 7 entries, 6 of them downloaded.
    EXPECT_EQ(requestedIds.size(), qsizetype(expected.size() - 1))
        << "refused files are never requested";
    EXPECT_TRUE(QString::fromStdString(out.str()).contains("saved as kept (2).txt"));
}

TEST_F(ShareReceiverTest, FetchesOnlyTheNamedFilesAndFolders)
{
    const QList<Offered> offered {
        {"a.txt", "a"}, {"docs/b.txt", "b"}, {"docs/sub/c.txt", "c"}, {"docsx/d.txt", "d"}};
    // The name docs takes the whole folder with its subfolders, but not docsx, which merely begins
    // with the same letters. Both files in docs arrive, so it is missing.txt, which matches
    // nothing, that makes the status someMissing.
    EXPECT_EQ(receive(offered, {"docs", "missing.txt"}), ShareReceiver::someMissing);
    EXPECT_EQ(filesBelow(output),
        (std::map<QString, QByteArray> {{"docs/b.txt", "b"}, {"docs/sub/c.txt", "c"}}));
    EXPECT_TRUE(QString::fromStdString(err.str()).contains("missing.txt"));

    out.str({});
    // Received files are readable as any file the user makes there, not private as in the spool.
    const mode_t userMask = ::umask(027);
    // The umask belongs to the whole process, so it is put back right after the run, before an
    // assertion can leave the test.
    const int status = receive(offered, {"a.txt"});
    ::umask(userMask);
    EXPECT_EQ(status, ShareReceiver::allReceived);
    EXPECT_EQ(filesBelow(output).count("a.txt"), 1u);
    struct stat placed
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(QDir(output).filePath("a.txt")).constData(), &placed), 0);
    // 0666 without the bits of the mask 027 is 0640.
    EXPECT_EQ(placed.st_mode & 0777, 0640u);
}

TEST_F(ShareReceiverTest, NothingIsMadeOrRequestedThroughALinkOrAFileInTheOutputFolder)
{
    const QString elsewhere = work.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, QDir(output).filePath("lnk")));
    // Even a link that stays inside is not followed: where it leads can change at any time.
    ASSERT_TRUE(QDir().mkpath(QDir(output).filePath("real")));
    ASSERT_TRUE(QFile::link(QDir(output).filePath("real"), QDir(output).filePath("inner")));
    writeFile(QDir(output).filePath("plain.txt"), "mine");

    // A link in the middle of a path refuses the file, but a link that only has the wanted name
    // counts as a taken name: the file becomes lnk (2) and the link stays as it is.
    const struct
    {
        QString relativePath;
        // Where it lands, or the reason it is refused.
        const char *outcome;
    } cases[] = {
        {"lnk/a/b/x.txt", "\"lnk\" is a link in the output folder"},
        {"lnk/y.txt", "\"lnk\" is a link in the output folder"},
        {"inner/z.txt", "\"inner\" is a link in the output folder"},
        {"plain.txt/w.txt", "\"plain.txt\" is a file in the output folder"},
        {"real/sub/v.txt", "=real/sub/v.txt"},
        {"lnk", "=lnk (2)"},
        {"ok.txt", "=ok.txt"},
    };
    QList<Offered> offered;
    std::map<QString, QByteArray> expected {{"plain.txt", "mine"}};
    for (const auto &c : cases) {
        offered.append({c.relativePath, c.relativePath.toUtf8()});
        if (c.outcome[0] == '=')
            expected[QString::fromUtf8(c.outcome + 1)] = c.relativePath.toUtf8();
    }

    EXPECT_EQ(receive(offered), ShareReceiver::someMissing);
    // Not even the folders a and a/b of the first row may have been made behind the link.
    EXPECT_EQ(entriesOf(elsewhere), QStringList());
    EXPECT_EQ(filesBelow(output), expected);
    EXPECT_EQ(QFileInfo(QDir(output).filePath("lnk")).symLinkTarget(), elsewhere);
    // Rows five to seven of the table are the accepted ones.
    EXPECT_EQ(requestedIds, (QStringList {"f5", "f6", "f7"})) << "refused before any request";
    const QString errors = QString::fromStdString(err.str());
    for (const auto &c : cases) {
        if (c.outcome[0] == '=')
            continue;
        EXPECT_TRUE(errors.contains(
            "tavilo-share: Refused \"" + c.relativePath + "\": " + QString::fromUtf8(c.outcome)))
            << c.relativePath.toStdString() << "\n"
            << errors.toStdString();
    }
}

TEST_F(ShareReceiverTest, NamesThatDisguiseThemselvesArePrintedEscapedAndSavedAsTheyAre)
{
    // U+202E reverses the direction of the text after it, so a terminal would show this program
    // with an ending like that of a PDF.
    const QString name = QStringLiteral("invoice\u202Efdp.exe");
    // One control character is in the folder name and another in the file name, so escaping has to
    // cover the whole path.
    EXPECT_EQ(receive({{name, "x"}, {QStringLiteral("bad\u2066/\u2028.txt"), "y"}}),
        ShareReceiver::allReceived);
    EXPECT_EQ(filesBelow(output).count(name), 1u);
    const QString printed = QString::fromStdString(out.str());
    EXPECT_TRUE(printed.contains("invoice\\u202efdp.exe  1 B in ")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("bad\\u2066/\\u2028.txt  1 B in ")) << printed.toStdString();
    // The escaped form alone proves too little, because the raw character could have been printed
    // somewhere as well.
    for (const QChar disguise : {QChar(0x202E), QChar(0x2066), QChar(0x2028)})
        EXPECT_FALSE(printed.contains(disguise)) << printed.toStdString();
}

// A link or a file that turns up between the plan and the download's end is not passed through
// either, and the download stays where it was.
TEST(PlaceReceivedFile, RefusesALinkOrAFileThatTurnedUpOnTheWay)
{
    const struct
    {
        const char *name;
        bool link;
    } cases[] = {{"a link", true}, {"a file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QString output = work.filePath("out");
        const QString elsewhere = work.filePath("elsewhere");
        ASSERT_TRUE(QDir().mkpath(output));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        // The obstacle has the name of the first folder in the path late/a/x.txt, so it is met
        // before anything can be made below it.
        const QString late = QDir(output).filePath("late");
        if (c.link)
            ASSERT_TRUE(QFile::link(elsewhere, late));
        else
            writeFile(late, "in the way");
        const QString downloaded = work.filePath("download.part");
        writeFile(downloaded, "bytes");

        EXPECT_THROW(placeReceivedFile(output, "late/a/x.txt", downloaded), FileSystemError);
        EXPECT_EQ(entriesOf(elsewhere), QStringList());
        // The refusal leaves nothing half done in the output folder: no subfolder and no partial
        // copy.
        EXPECT_EQ(entriesOf(output), QStringList {"late"});
        EXPECT_TRUE(QFile::exists(downloaded));
    }
}

TEST(PlaceReceivedFile, CopiesFromAnotherFileSystemUnderAFreeNameAndLeavesNoCopyBehind)
{
    // /dev/shm is a separate tmpfs on Linux, so a rename from there to the temporary folder fails.
    QTemporaryDir spool(QStringLiteral("/dev/shm/tavilo-receive-XXXXXX"));
    // On a system without a usable /dev/shm the test is skipped and doesn't fail.
    if (!spool.isValid())
        GTEST_SKIP() << "no second file system to receive from";
    QTemporaryDir output;
    ASSERT_TRUE(QDir().mkpath(output.filePath("docs")));
    writeFile(output.filePath("docs/x.txt"), "mine");
    const QString downloaded = spool.filePath("download.part");
    writeFile(downloaded, "theirs");
    // The download is private with mode 0600, so the 0644 expected below can't have been carried
    // over from it.
    ASSERT_TRUE(QFile::setPermissions(downloaded, QFile::ReadOwner | QFile::WriteOwner));

    const mode_t userMask = ::umask(022);
    // The returned path is relative to the output folder and holds the name really used, which
    // differs from the wanted one because docs/x.txt is taken.
    const QString placed = placeReceivedFile(output.path(), "docs/x.txt", downloaded);
    ::umask(userMask);
    EXPECT_EQ(placed, "docs/x (2).txt");
    // The list is exact and includes hidden entries, so a temporary copy left beside the target
    // would show.
    EXPECT_EQ(entriesOf(output.filePath("docs")), (QStringList {"x (2).txt", "x.txt"}));
    QFile copy(output.filePath(placed));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "theirs");
    struct stat status
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(copy.fileName()).constData(), &status), 0);
    // 0666 without the bits of the mask 022 is 0644.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // Between file systems the move is a copy, and removing the source is a step of its own.
    EXPECT_FALSE(QFile::exists(downloaded));
}

} // namespace
