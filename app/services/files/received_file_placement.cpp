/*
 * Places a finished download below a folder, walking the path one name at a time through open
 * descriptors, so each step starts from the folder just opened and passes through no link below
 * the output folder. placementProblem only looks and reports; placeReceivedFile makes the folders,
 * then tries names until a move that cannot replace anything succeeds. The download itself is
 * moved first; if it lies on another file system, CopyBeside brings its bytes into the target
 * folder and the same loop moves that copy instead.
 */
#include "services/files/received_file_placement.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "domain/visible_text.h"
#include "services/files/download_saver.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough for any folder a person keeps; past it something else is wrong.
constexpr int mostNumberedNames = 10000;
// Random names for a copy beside its place; they collide only when something is wrong.
constexpr int mostCopyNameTries = 100;
// Bounds the memory a copy takes, whatever the size of the file.
constexpr qint64 copyChunkBytes = 1024 * 1024;

QString quoted(const QString &path)
{
    return QLatin1Char('"') + visibleText(path) + QLatin1Char('"');
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file descriptor, closed when it goes.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1)
        : m_descriptor(descriptor)
    {
    }
    Descriptor(Descriptor &&other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {
    }
    // Swapping hands the old descriptor to the temporary on the right, which closes it at the end
    // of the statement. A walk can therefore open the next folder relative to the current one and
    // assign over it in one step.
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }

    int get() const { return m_descriptor; }
    bool isValid() const { return m_descriptor >= 0; }
    // Gives up ownership, so the destructor will not close the number a second time.
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

// The output folder itself may be a link: the user chose it.
Descriptor openOutputFolder(const QString &folder)
{
    // O_PATH gives a handle that only serves as a base for the *at calls, so the folder need not
    // be readable.
    return Descriptor(
        ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A folder right below parent, never through a link: invalid, with errno set, when the name is
// missing, a link or not a folder.
Descriptor openSubfolder(int parent, const QString &name)
{
    return Descriptor(::openat(parent, QFile::encodeName(name).constData(),
        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the folders of a path cannot be followed or made below root without passing through a
// link or a file already there; none when they can (missing folders are made later).
std::optional<QString> problemBelow(int root, const QStringList &names)
{
    Descriptor folder;
    int at = root;
    // The last name is the file itself and is not examined: for "a/b/c.txt" the loop checks "a"
    // and "a/b", and for "c.txt" it does not run.
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        const QString shown = quoted(names.mid(0, i + 1).join(QLatin1Char('/')));
        struct stat status
        {
        };
        // Without following, a link is reported as itself, which is what lets the S_ISLNK test
        // below see it.
        if (::fstatat(at, QFile::encodeName(names.at(i)).constData(), &status, AT_SYMLINK_NOFOLLOW)
            != 0) {
            // Nothing can exist below a missing folder, so the remaining names need no look.
            if (errno == ENOENT)
                return std::nullopt;
            return QStringLiteral("%1 cannot be examined (%2)").arg(shown, systemErrorText(errno));
        }
        if (S_ISLNK(status.st_mode))
            return QStringLiteral("%1 is a link in the output folder, and links there are not "
                                  "followed")
                .arg(shown);
        if (!S_ISDIR(status.st_mode))
            return QStringLiteral("%1 is a file in the output folder, not a folder").arg(shown);
        folder = openSubfolder(at, names.at(i));
        if (!folder.isValid())
            return QStringLiteral("%1 cannot be opened (%2)").arg(shown, systemErrorText(errno));
        // The number is borrowed from folder, which must stay open until the next name has been
        // opened relative to it.
        at = folder.get();
    }
    return std::nullopt;
}

// Renames without ever replacing: fails with EEXIST when the name is taken, atomically.
int moveWithoutReplacing(int fromFolder, const QByteArray &from, int toFolder, const QByteArray &to)
{
    if (::renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL is taken to mean that the flag is not supported. Other errors go back as they are,
    // since the caller acts on EEXIST (try the next name) and EXDEV (copy first).
    if (errno != EINVAL)
        return errno;
    // File systems without that flag still make hard links, which never replace either.
    if (::linkat(fromFolder, from.constData(), toFolder, to.constData(), 0) != 0)
        return errno;
    ::unlinkat(fromFolder, from.constData(), 0);
    return 0;
}

// A copy of a download under a hidden name in the folder open at folder, for a download on
// another file system: what appears under the file's name is then always complete, even if the
// copy is cut short. Removed when it goes unless kept.
class CopyBeside
{
public:
    CopyBeside(const QString &downloadedPath, int folder, const QString &folderPath)
        : m_folder(folder)
    {
        try {
            copy(downloadedPath, folderPath);
        } catch (...) {
            // A constructor that throws runs no destructor: the partial copy goes here.
            remove();
            throw;
        }
    }
    CopyBeside(const CopyBeside &) = delete;
    CopyBeside &operator=(const CopyBeside &) = delete;
    ~CopyBeside()
    {
        if (!m_kept)
            remove();
    }

    const QByteArray &name() const { return m_name; }
    void keep() { m_kept = true; }

private:
    void copy(const QString &downloadedPath, const QString &folderPath)
    {
        QFile original(downloadedPath);
        // An exception from here on reaches the constructor's catch, which removes whatever was
        // created.
        if (!original.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("The received file could not be read."),
                downloadedPath, original.errorString());
        struct stat status
        {
        };
        ::fstat(original.handle(), &status);
        // The copy takes the permission bits of the download, which placeReceivedFile has already
        // set to those of a new file.
        Descriptor target = create(folderPath, status.st_mode & 0777);
        while (!original.atEnd()) {
            const QByteArray chunk = original.read(copyChunkBytes);
            // An empty chunk before the end of the file is a read error, so it is told apart from
            // a failed write when the message is chosen. An empty download never enters the loop
            // and gives an empty copy.
            if (chunk.isEmpty() || !writeAll(target.get(), chunk))
                throw FileSystemError(QStringLiteral("The received file could not be copied."),
                    folderPath, chunk.isEmpty() ? original.errorString() : systemErrorText(errno));
        }
        // Closed by hand because a late write error may only show up here. release() comes first
        // so that the destructor does not close the number again; after EINTR Linux has already
        // freed it.
        if (::close(target.release()) != 0 && errno != EINTR)
            throw FileSystemError(QStringLiteral("The received file could not be copied."),
                folderPath, systemErrorText(errno));
    }

    void remove()
    {
        if (!m_name.isEmpty())
            ::unlinkat(m_folder, m_name.constData(), 0);
    }

    Descriptor create(const QString &folderPath, mode_t mode)
    {
        for (int attempt = 0; attempt < mostCopyNameTries; ++attempt) {
            const QByteArray name = ".tavilo-share-"
                + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".part";
            // O_EXCL makes the open fail on a name in use, so an existing file is never written
            // to. The file starts private to the user and gets its final mode from fchmod, which
            // the umask does not narrow.
            Descriptor copy(::openat(m_folder, name.constData(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
            if (copy.isValid()) {
                // Set only once the file exists, so remove() unlinks nothing but a file created
                // here.
                m_name = name;
                ::fchmod(copy.get(), mode);
                return copy;
            }
            // Only a name collision is worth another random name; other errors would come back.
            if (errno != EEXIST)
                break;
        }
        throw FileSystemError(QStringLiteral("The received file could not be copied."), folderPath,
            systemErrorText(errno));
    }

    static bool writeAll(int descriptor, const QByteArray &bytes)
    {
        for (qsizetype written = 0; written < bytes.size();) {
            const ssize_t step
                = ::write(descriptor, bytes.constData() + written, size_t(bytes.size() - written));
            if (step < 0 && errno != EINTR)
                return false;
            // An interrupted write returns -1 and counts as 0 bytes, so the same part is tried
            // again; a short write moves on by what was taken.
            written += std::max<ssize_t>(step, 0);
        }
        return true;
    }

    int m_folder;
    QByteArray m_name;
    bool m_kept = false;
};

} // namespace

// The answer describes the folders at this moment only, so placeReceivedFile does not rely on it
// and checks again as it opens each folder.
std::optional<QString> placementProblem(const QString &folder, const QString &relativePath)
{
    const Descriptor root = openOutputFolder(folder);
    if (!root.isValid())
        return QStringLiteral("the output folder cannot be opened (%1)")
            .arg(systemErrorText(errno));
    return problemBelow(root.get(), relativePath.split(QLatin1Char('/')));
}

QString placeReceivedFile(
    const QString &folder, const QString &relativePath, const QString &downloadedPath)
{
    // Refused before any folder is opened or made.
    if (peerRelativePathProblem(relativePath))
        throw FileSystemError(
            QStringLiteral("The path cannot be placed below the output folder."), relativePath);
    const Descriptor root = openOutputFolder(folder);
    if (!root.isValid())
        throw FileSystemError(
            QStringLiteral("The output folder cannot be opened."), folder, systemErrorText(errno));
    const QStringList names = relativePath.split(QLatin1Char('/'));
    Descriptor parent;
    int at = root.get();
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        const QString path = QDir(folder).filePath(names.mid(0, i + 1).join(QLatin1Char('/')));
        // The umask narrows 0777. EEXIST is no failure yet: the open below decides whether what is
        // there is a real folder.
        if (::mkdirat(at, QFile::encodeName(names.at(i)).constData(), 0777) != 0 && errno != EEXIST)
            throw FileSystemError(
                QStringLiteral("The folder could not be created."), path, systemErrorText(errno));
        parent = openSubfolder(at, names.at(i));
        if (!parent.isValid())
            throw FileSystemError(errno == ENOTDIR || errno == ELOOP
                    ? QStringLiteral("The folder is a link or a file; links in the output "
                                     "folder are not followed.")
                    : QStringLiteral("The folder could not be opened."),
                path, systemErrorText(errno));
        at = parent.get();
    }

    // Done before the move because a rename keeps the mode and CopyBeside reads it from the
    // download, so both routes end with the same one.
    giveNewFileMode(QFile::encodeName(downloadedPath).constData());
    const QString folders = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
    const QString parentPath = QDir(folder).filePath(folders);
    const QString name = names.last();
    // Declared after root and parent and so destroyed before them: its destructor still unlinks
    // through the descriptor in at.
    std::optional<CopyBeside> copy;
    // The plain name is tried first, then the numbered ones from 2. The move itself finds out
    // whether a name is taken, so no other program can claim it between a check and the move. With
    // "docs/a.txt" in use, the result is "docs/a (2).txt".
    for (int counter = 1; counter <= mostNumberedNames; ++counter) {
        const QString candidate = counter == 1 ? name : numberedName(name, counter);
        const int error = copy
            ? moveWithoutReplacing(at, copy->name(), at, QFile::encodeName(candidate))
            : moveWithoutReplacing(
                AT_FDCWD, QFile::encodeName(downloadedPath), at, QFile::encodeName(candidate));
        if (error == 0) {
            if (copy) {
                // The hidden name has just been renamed away, so there is nothing left to clean
                // up. The download is still on its own file system and is removed separately.
                copy->keep();
                QFile::remove(downloadedPath);
            }
            return folders.isEmpty() ? candidate : folders + QLatin1Char('/') + candidate;
        }
        if (error == EXDEV && !copy) {
            copy.emplace(downloadedPath, at, parentPath);
            // Tries the same name again, now with the copy: a failure at counter 1 drops it to 0
            // and the loop brings it back to 1. This happens once at most, as a second EXDEV finds
            // copy set and throws.
            --counter;
        } else if (error != EEXIST) {
            throw FileSystemError(QStringLiteral("The received file could not be saved."),
                QDir(parentPath).filePath(candidate), systemErrorText(error));
        }
    }
    throw FileSystemError(QStringLiteral("Every numbered form of the name is in use."),
        QDir(folder).filePath(relativePath));
}
