/*
 * Checks how a chosen folder or list of files becomes a catalogue of numbered files, and how those
 * files are read back as streams of chunks. Each test gets a fresh temporary tree with nested
 * folders, an empty file, a large one, and links that lead inside and outside the shared folder.
 * catalogue() runs the asynchronous scan to its end, readAll() drains one stream, and
 * failureText() turns a failed scan into the text shown to users. Tests that need particular files
 * look up their identifiers by name or sort by path, since they do not count on the order of a
 * folder scan.
 */
#include "domain/errors.h"
#include "domain/secure_token.h"
#include "fakes/task_waiter.h"
#include "services/internet/internet_share_source.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Several reads' worth, so that a file arrives in more than one chunk.
constexpr int largeFileBytes = 1024 * 1024 + 7;

struct ReadResult
{
    QByteArray bytes;
    // Counted apart from the bytes, so that a file sent in pieces can be told from one sent whole,
    // and an empty stream from one that yields an empty chunk.
    int chunks = 0;
};

// The stream is taken by value so that the coroutine owns it across its suspensions. An error
// raised while reading leaves through the returned task.
QCoro::Task<ReadResult> readAll(QCoro::AsyncGenerator<QByteArray> stream)
{
    ReadResult result;
    QCORO_FOREACH(const QByteArray &chunk, stream)
    {
        result.bytes += chunk;
        ++result.chunks;
    }
    co_return result;
}

InternetShareSource catalogue(const ShareSelection &selection)
{
    return awaitTask(InternetShareSource::fromSelection(selection));
}

// The text a user would see for the error that cataloguing fails with.
QString failureText(const ShareSelection &selection)
{
    // Only the exception matters. A scan that succeeds against expectation returns "no error",
    // which then shows up in the failed comparison.
    try {
        catalogue(selection);
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("no error");
}

class ShareSourceTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Random content makes a lost, repeated or swapped chunk visible, which a uniform fill
        // would hide.
        m_large = secureRandomBytes(largeFileBytes);
        write("Share/a.txt", "alpha");
        write("Share/empty.bin", "");
        write("Share/.profile", "export X=1\n");
        write("Share/docs/notes.txt", "notes");
        write("Share/docs/deep/more/large.dat", m_large);
        write("outside/secret.txt", "secret");
        // Differs from the shared folder's name by case alone.
        write("share/hidden.txt", "hidden");
        // A folder without files gives no catalogue entry, and chosen on its own it makes the
        // whole selection fail.
        ASSERT_TRUE(QDir(path("Share")).mkpath(QStringLiteral("empty-folder")));
        // None of the six links may show up in the catalogue. The first two would repeat files
        // already listed and the others would bring in files from elsewhere. The last two catch a
        // containment check that ignores case, which needs a case-sensitive file system to mean
        // anything.
        link("Share/a.txt", "Share/link-to-inside-file");
        link("Share/docs", "Share/link-to-inside-folder");
        link("outside/secret.txt", "Share/link-to-outside-file");
        link("outside", "Share/link-to-outside-folder");
        link("share/hidden.txt", "Share/link-to-case-sibling-file");
        link("share", "Share/link-to-case-sibling-folder");
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // A failed assertion in this helper or in link() ends only the helper; the calling code runs
    // on with the failure recorded.
    void write(const QString &relative, const QByteArray &bytes)
    {
        const QString target = path(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The target need not exist, which is how a test makes a dangling link. The error_code
    // overload turns a failure into an assertion message instead of an exception.
    void link(const QString &target, const QString &linkName)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path(linkName)).absolutePath()));
        std::error_code error;
        fs::create_symlink(path(target).toStdString(), path(linkName).toStdString(), error);
        ASSERT_FALSE(error) << error.message();
    }

    QTemporaryDir m_dir;
    QByteArray m_large;
};

TEST_F(ShareSourceTree, CataloguesOnlyRegularFilesThatLieInTheFolder)
{
    const InternetShareSource source = catalogue(ShareSelection::fromOriginalFolder(path("Share")));

    // The map sorts by path, so the comparison below does not depend on scan order. The
    // identifiers do follow the catalogue's own order: index 0 is f1, index 1 is f2.
    std::map<QString, InternetSharedFile> byPath;
    for (qsizetype i = 0; i < source.files().size(); ++i) {
        const InternetSharedFile &file = source.files().at(i);
        EXPECT_EQ(file.id(), QStringLiteral("f%1").arg(i + 1));
        byPath.emplace(file.relativePath(), file);
    }
    QStringList paths;
    for (const auto &entry : byPath)
        paths.append(entry.first);
    // In map order, where the dot sorts before letters and docs/deep before docs/notes. The hidden
    // file and the empty one are included; links and the empty folder are not.
    const QStringList expected
        = {".profile", "a.txt", "docs/deep/more/large.dat", "docs/notes.txt", "empty.bin"};
    ASSERT_EQ(paths, expected);
    EXPECT_EQ(byPath.at("docs/notes.txt").name(), QStringLiteral("notes.txt"));
    EXPECT_EQ(byPath.at("docs/deep/more/large.dat").name(), QStringLiteral("large.dat"));
    EXPECT_EQ(byPath.at("docs/deep/more/large.dat").size(), largeFileBytes);
    EXPECT_EQ(byPath.at("empty.bin").size(), 0);
    EXPECT_EQ(byPath.at(".profile").name(), QStringLiteral(".profile"));
}

// A link chosen as the folder itself is followed, unlike links found inside the folder. The lists
// are compared in order, so the entries have to come in the same sequence too.
TEST_F(ShareSourceTree, FolderReachedThroughALinkGivesTheSameCatalogue)
{
    link("Share", "via-link");
    const auto direct = catalogue(ShareSelection::fromOriginalFolder(path("Share"))).files();
    const auto linked = catalogue(ShareSelection::fromOriginalFolder(path("via-link"))).files();
    EXPECT_EQ(direct, linked);
}

TEST_F(ShareSourceTree, ReadsCataloguedFilesBackByteExactly)
{
    const InternetShareSource source = catalogue(ShareSelection::fromOriginalFolder(path("Share")));
    for (const InternetSharedFile &file : source.files()) {
        QFile original(path("Share/" + file.relativePath()));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        const ReadResult read = awaitTask(readAll(source.open(file.id())));
        EXPECT_EQ(read.bytes, original.readAll()) << qPrintable(file.relativePath());
        if (file.name() == QLatin1String("large.dat")) {
            EXPECT_GT(read.chunks, 1);
        }
        // An empty file ends its stream at once, without yielding even an empty chunk.
        if (file.size() == 0) {
            EXPECT_EQ(read.chunks, 0);
        }
    }
}

// Takes one chunk from each stream in turn, so that the readers are open at the same time.
QCoro::Task<QList<QByteArray>> readInTurns(std::vector<QCoro::AsyncGenerator<QByteArray>> streams)
{
    QList<QByteArray> contents(qsizetype(streams.size()));
    // These iterators refer to the generators inside streams, so the vector must not be changed
    // while they are in use. Awaiting begin() runs each stream to its first chunk, so every reader
    // has started before any moves on.
    std::vector<QCoro::AsyncGenerator<QByteArray>::iterator> positions;
    for (auto &stream : streams)
        positions.push_back(co_await stream.begin());
    // Ends after a pass in which no stream had a chunk left. A one-chunk file drops out after the
    // first pass while longer ones go on.
    for (bool progressed = true; progressed;) {
        progressed = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (positions[i] == streams[i].end())
                continue;
            // The chunk is copied before the increment, which resumes the generator and may
            // replace the value the iterator refers to.
            contents[qsizetype(i)] += *positions[i];
            co_await ++positions[i];
            progressed = true;
        }
    }
    co_return contents;
}

TEST_F(ShareSourceTree, ReadsSeveralFilesAtOnce)
{
    const InternetShareSource source
        = catalogue(ShareSelection::fromOriginalFolder(path("Share/docs")));
    ASSERT_EQ(source.files().size(), 2);
    // Scan order decides which file is f1, so the large one is found by name and the other must
    // hold the remaining identifier.
    const QString largeId = source.files().at(0).name() == QLatin1String("large.dat")
        ? source.files().at(0).id()
        : source.files().at(1).id();
    const QString notesId
        = largeId == QLatin1String("f1") ? QStringLiteral("f2") : QStringLiteral("f1");
    std::vector<QCoro::AsyncGenerator<QByteArray>> streams;
    streams.push_back(source.open(largeId));
    streams.push_back(source.open(notesId));
    // The same file is opened twice, so each stream needs a read position of its own.
    streams.push_back(source.open(largeId));
    const QList<QByteArray> contents = awaitTask(readInTurns(std::move(streams)));
    EXPECT_EQ(contents, QList<QByteArray>({m_large, "notes", m_large}));
}

TEST_F(ShareSourceTree, RefusesUnknownIdentifiers)
{
    const InternetShareSource source
        = catalogue(ShareSelection::fromOriginalFolder(path("Share/docs")));
    // This folder holds two files, f1 and f2. The list tries one past the end, one before the
    // start, an empty text, the wrong case, and a relative path to a file that does exist.
    for (const QString id : {"f3", "f0", "", "F1", "../a.txt"}) {
        try {
            // open() itself has to throw; the stream is never read here.
            auto stream = source.open(id);
            ADD_FAILURE() << "opened " << qPrintable(id);
        } catch (const InvalidArgumentError &error) {
            EXPECT_EQ(error.argumentName(), QStringLiteral("id"));
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("Unknown file")));
        }
    }
}

TEST_F(ShareSourceTree, FileGoneAfterCataloguingFailsOnItsStream)
{
    const InternetShareSource source
        = catalogue(ShareSelection::fromOriginalFolder(path("Share/docs")));
    const InternetSharedFile &notes
        = source.files().at(0).name() == "notes.txt" ? source.files().at(0) : source.files().at(1);
    // Opened before the file is removed but read only afterwards. The error must come from reading
    // the stream, so a stream that held the file open from the start would fail this test, as
    // Linux lets an open file be read after its removal.
    auto stream = source.open(notes.id());
    ASSERT_TRUE(QFile::remove(path("Share/docs/notes.txt")));
    EXPECT_THROW(awaitTask(readAll(std::move(stream))), FileSystemError);
}

TEST_F(ShareSourceTree, FailsWithTheTextsUsersSee)
{
    // A folder holding nothing but links counts as empty, even though their targets are readable.
    link("outside/secret.txt", "only-links/secret-link");
    link("outside", "only-links/folder-link");
    link("gone-target", "Share/link-to-nowhere");
    const QString nothing = QStringLiteral(
        "FileSystemException: No readable files were found in the selection., path = ''");
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFolder(path("Share/empty-folder"))), nothing);
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFolder(path("only-links"))), nothing);
    // A missing file, a folder and a dangling link are each passed over without an error of their
    // own, which leaves an empty selection.
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFiles(
                  {path("gone.txt"), path("Share/docs"), path("Share/link-to-nowhere")})),
        nothing);
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFolder(path("gone"))),
        "FileSystemException: The selected folder is no longer available., path = '" + path("gone")
            + "'");
    // A regular file chosen as the folder gives the same message as a folder that is gone, with
    // its own path.
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFolder(path("Share/a.txt"))),
        "FileSystemException: The selected folder is no longer available., path = '"
            + path("Share/a.txt") + "'");
    // The root is expected to give the text for an empty selection, not a catalogue of everything
    // beneath it.
    EXPECT_EQ(failureText(ShareSelection::fromOriginalFolder(QStringLiteral("/"))), nothing);
}

// The number goes before the last suffix only, so archive.tar.gz becomes archive.tar (2).gz. A
// leading dot does not start a suffix, so .profile becomes .profile (2), just as a name without
// any dot gets its number at the end.
TEST_F(ShareSourceTree, GivesChosenFilesUniqueNames)
{
    struct Chosen
    {
        const char *path;
        // Null marks a file that is never written and so must not appear in the catalogue.
        const char *name;
    };
    // Order matters, as each name depends on those before it. The missing report takes no number,
    // so the third one is (3), and Report.PDF counts as the same name despite its case, keeps its
    // own spelling and becomes (4). The second a.txt becomes a (2).txt, so a file really called
    // that has to become a (2) (2).txt.
    const Chosen chosen[] = {
        {"one/report.pdf", "report.pdf"},
        {"two/report.pdf", "report (2).pdf"},
        {"missing/report.pdf", nullptr},
        {"three/report.pdf", "report (3).pdf"},
        {"four/Report.PDF", "Report (4).PDF"},
        {"one/a.txt", "a.txt"},
        {"two/a.txt", "a (2).txt"},
        {"one/a (2).txt", "a (2) (2).txt"},
        {"one/.profile", ".profile"},
        {"two/.profile", ".profile (2)"},
        {"one/archive.tar.gz", "archive.tar.gz"},
        {"two/archive.tar.gz", "archive.tar (2).gz"},
        {"one/README", "README"},
        {"two/readme", "readme (2)"},
    };
    QStringList paths;
    QStringList expectedNames;
    for (const Chosen &c : chosen) {
        paths.append(path(c.path));
        if (c.name) {
            // Each file contains its own path, which later shows which file an identifier really
            // reads.
            write(c.path, c.path);
            expectedNames.append(c.name);
        }
    }
    paths.append(path("Share/docs"));

    const InternetShareSource source = catalogue(ShareSelection::fromOriginalFiles(paths));
    QStringList names;
    for (qsizetype i = 0; i < source.files().size(); ++i) {
        const InternetSharedFile &file = source.files().at(i);
        // Identifiers count the files catalogued, not the paths chosen. four/Report.PDF is fifth
        // in the list but f4, because the missing file is skipped.
        EXPECT_EQ(file.id(), QStringLiteral("f%1").arg(i + 1));
        EXPECT_EQ(file.relativePath(), file.name());
        names.append(file.name());
    }
    EXPECT_EQ(names, expectedNames);
    // Each identifier still reads its own file.
    const ReadResult read = awaitTask(readAll(source.open("f4")));
    EXPECT_EQ(read.bytes, QByteArray("four/Report.PDF"));
}

// A link chosen by itself is followed even out of its folder. The entry keeps the link's name,
// while the bytes come from the target.
TEST_F(ShareSourceTree, ChosenLinkIsReadFromItsTarget)
{
    const InternetShareSource source
        = catalogue(ShareSelection::fromOriginalFiles({path("Share/link-to-outside-file")}));
    ASSERT_EQ(source.files().size(), 1);
    EXPECT_EQ(source.files().at(0).name(), QStringLiteral("link-to-outside-file"));
    EXPECT_EQ(awaitTask(readAll(source.open("f1"))).bytes, QByteArray("secret"));
}

} // namespace
