/*
 * Checks how resolveHostShare turns a ShareSession into the HostShare that is served, using real
 * files and links in a temporary directory. The selection comes out either as a list of files with
 * display names or as one folder root, and a selection that leaves nothing to serve raises an
 * exception. The tests create their files through the fixture, wrap the paths in a one-hour
 * session and compare the resolved share or the error text.
 */
#include "domain/errors.h"
#include "services/lan/host_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class HostServerResolve : public ::testing::Test
{
protected:
    // A fatal assertion cannot stand in a constructor; failing here also skips the test body.
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }

    QString write(const QString &relative)
    {
        const QString path = QDir(m_tmp.path()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(relative.toUtf8());
        // Taken only once the file exists, since canonicalFilePath gives an empty string for a
        // missing one. Canonical paths keep the comparisons right even if the temporary directory
        // itself lies behind a link.
        return QFileInfo(path).canonicalFilePath();
    }

    static ShareSession filesSession(const QStringList &paths)
    {
        return ShareSession::create(1h, false, ShareSelection::fromOriginalFiles(paths));
    }

    QTemporaryDir m_tmp;
};

TEST_F(HostServerResolve, FileSharesGetUniqueDisplayNamesInSelectionOrder)
{
    const QString report = write("a/report.pdf");
    const QString otherReport = write("b/report.pdf");
    const QString notes = write("a/notes");
    const QString otherNotes = write("b/notes");
    const QString dotfile = write("a/.profile");
    const QString otherDotfile = write("b/.profile");
    const QString archive = write("a/backup.tar.gz");
    const QString takenName = write("c/report (2).pdf");
    const QString linked = QDir(m_tmp.path()).filePath("link.pdf");
    ASSERT_TRUE(QFile::link(otherReport, linked));

    const HostShare share = resolveHostShare(filesSession({
        report,
        QDir(m_tmp.path()).filePath("missing.txt"),
        otherReport,
        report,
        takenName,
        linked,
        notes,
        otherNotes,
        dotfile,
        otherDotfile,
        archive,
        archive,
        m_tmp.path(),
    }));

    // Thirteen paths go in and eleven entries come out: the missing file and the directory are
    // dropped, repeats are kept. The link is named after its target, and with report.pdf, (2) and
    // (3) already given out it becomes report (4).pdf. The number goes before the last dot, so
    // backup.tar.gz turns into backup.tar (2).gz, while the leading dot of .profile starts no
    // extension.
    const std::vector<std::pair<QString, QString>> expected = {
        {"report.pdf", report},
        {"report (2).pdf", otherReport},
        {"report (3).pdf", report},
        {"report (2) (2).pdf", takenName},
        {"report (4).pdf", otherReport},
        {"notes", notes},
        {"notes (2)", otherNotes},
        {".profile", dotfile},
        {".profile (2)", otherDotfile},
        {"backup.tar.gz", archive},
        {"backup.tar (2).gz", archive},
    };
    // Fatal, because the loop below indexes share.files up to this size.
    ASSERT_EQ(share.files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(share.files[i].displayName, expected[i].first) << i;
        EXPECT_EQ(share.files[i].path, expected[i].second) << i;
    }
    EXPECT_FALSE(share.isFolderShare());
}

TEST_F(HostServerResolve, FolderSharesResolveTheirLinks)
{
    write("real/a.txt");
    const QString link = QDir(m_tmp.path()).filePath("alias");
    ASSERT_TRUE(QFile::link(QDir(m_tmp.path()).filePath("real"), link));
    const ShareSession session
        = ShareSession::create(1h, false, ShareSelection::fromOriginalFolder(link));
    const HostShare share = resolveHostShare(session);
    ASSERT_TRUE(share.isFolderShare());
    // The served root is the link's target, but the display name below stays that of the link the
    // user chose.
    EXPECT_EQ(share.root->path(), QDir(QDir(m_tmp.path()).filePath("real")).canonicalPath());
    EXPECT_EQ(share.sessionId, session.id());
    EXPECT_EQ(share.displayName, "alias");
    EXPECT_EQ(share.expiresAtMsecs, session.expiresAt().toMSecsSinceEpoch());
}

TEST_F(HostServerResolve, RefusalsCarryTheirExactTexts)
{
    const QString missingFolder = QDir(m_tmp.path()).filePath("gone");
    const QString aFile = write("file.txt");
    const struct
    {
        ShareSelection selection;
        QString text;
    } cases[] = {
        {ShareSelection::fromOriginalFolder(""),
            "Unsupported operation: This folder reference cannot be hosted natively."},
        {ShareSelection::fromOriginalFolder(missingFolder),
            "FileSystemException: The selected folder is no longer available., path = '"
                + missingFolder + "'"},
        {ShareSelection::fromOriginalFolder(aFile),
            "FileSystemException: The selected folder is no longer available., path = '" + aFile
                + "'"},
        {ShareSelection::fromOriginalFiles({missingFolder, m_tmp.path()}),
            "FileSystemException: The selected files are no longer available., path = ''"},
    };
    // A plain file offered as a folder is refused like a missing one. The file list fails only
    // because neither of its entries is a regular file, and its text then names no path.
    for (const auto &c : cases) {
        try {
            resolveHostShare(ShareSession::create(1h, false, c.selection));
            ADD_FAILURE() << "accepted " << c.text.toStdString();
        } catch (const std::exception &e) {
            EXPECT_EQ(errorText(e), c.text);
        }
    }
}

} // namespace
