/*
 * Opens entries for reading in one of two ways: a single openat2 call that refuses links, or
 * realpath and a check of the result, then a walk that opens one name at a time. ShareRoot::open
 * tries the first if its lookup mode allows, and turns to the second when a link is met or the
 * kernel call is unavailable. Both open from m_fd, and both end in ofKind, which turns away an
 * entry of the wrong kind. Errors travel as errno until throwOpenFailure makes them exceptions, so
 * nothing that may change errno can come between.
 */
#include "services/lan/share_root.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "services/lan/host_server_share.h"

#include <QFile>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Non-blocking, so that opening a pipe someone left in the folder does not hang the request.
constexpr int readFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// The kernel refuses a lookup beneath a folder when a rename elsewhere raced with it.
constexpr int renameRaceRetries = 8;

// Owns one file descriptor and closes it on leaving scope, also when an exception passes through;
// -1 means it holds none.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    // Assignment swaps, so the old descriptor is closed by the other object's destructor. Holding
    // 5 and given a temporary with 7, this keeps 7 and the temporary closes 5.
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    int get() const { return m_fd; }
    // Leaves -1 behind, so the destructor does not close what the caller now owns.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// openat2's result, or -1 with errno set (ENOSYS where the kernel lacks it).
int openat2(int dirFd, const char *path, int flags, std::uint64_t resolve)
{
    // Zeroed because the kernel rejects a non-zero mode when no file is being created.
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    int fd = -1;
    // One first try and eight retries, nine calls at most; after the last, errno still tells the
    // caller why it failed.
    for (int attempt = 0; attempt <= renameRaceRetries; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return fd;
}

// The kernel has no openat2, or a sandbox forbids it.
bool kernelLacksOpenat2(int error)
{
    return error == ENOSYS || error == EPERM;
}

QString joined(const QString &root, const QStringList &names)
{
    // A root of "/" already ends in a slash, so names a and b give "/a/b", just as "/srv" gives
    // "/srv/a/b".
    if (names.isEmpty())
        return root;
    return root + (root.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/"))
        + names.join(QLatin1Char('/'));
}

[[noreturn]] void throwOpenFailure(int error, bool directory, const QString &path)
{
    // Running out of descriptors says nothing about the path, so it gets its own type before the
    // path errors are sorted.
    if (error == EMFILE || error == ENFILE)
        throw DescriptorsExhaustedError("No free file descriptor");
    if (error == ENOENT || error == ENOTDIR || error == ELOOP)
        throw FileSystemError(
            directory ? QStringLiteral("Missing directory") : QStringLiteral("Missing file"), path);
    throw FileSystemError(
        QStringLiteral("Cannot open"), path, QString::fromLocal8Bit(std::strerror(error)));
}

// The descriptor when it is of the kind asked for: a regular file or a folder, never a device,
// socket or pipe.
int ofKind(Descriptor &opened, bool directory, const QString &path)
{
    struct stat info
    {
    };
    if (::fstat(opened.get(), &info) != 0)
        throwOpenFailure(errno, directory, path);
    // The wrong kind is reported as missing. The descriptor is still owned by the caller's object
    // here, so throwing closes it.
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        throwOpenFailure(ENOENT, directory, path);
    return opened.release();
}

// Opens names one at a time from a folder, following no link on the way; -1 with errno set.
int walkWithoutLinks(int startFd, const QStringList &names, int finalFlags)
{
    // The start folder may be an O_PATH handle, which cannot be read, so "." opens it anew with
    // the wanted flags.
    if (names.isEmpty())
        return ::openat(startFd, ".", finalFlags | O_DIRECTORY);
    Descriptor current;
    // The start descriptor is only borrowed; current owns just those opened in the loop.
    int at = startFd;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        // O_PATH with O_NOFOLLOW alone would succeed on a link and return the link itself;
        // O_DIRECTORY makes that case fail.
        const int flags
            = last ? finalFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(at, QFile::encodeName(names[i]).constData(), flags);
        if (next < 0)
            return -1;
        // The parent is closed only now, after the child was opened relative to it.
        current = Descriptor(next);
        at = current.get();
    }
    return current.release();
}

} // namespace

ShareRoot::ShareRoot(const QString &resolvedPath, Lookup lookup)
    : m_path(resolvedPath)
    , m_lookup(lookup)
{
    // The handle stays on this very folder, so renaming it later does not change where lookups
    // begin.
    m_fd = ::open(QFile::encodeName(resolvedPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        // Saved first, because building the strings below may overwrite errno.
        const int error = errno;
        throw FileSystemError(QStringLiteral("The selected folder is no longer available."),
            resolvedPath, QString::fromLocal8Bit(std::strerror(error)));
    }
}

ShareRoot::~ShareRoot()
{
    ::close(m_fd);
}

ShareRoot::Opened ShareRoot::openFile(const QStringList &relativePath) const
{
    return open(relativePath, false);
}

ShareRoot::Opened ShareRoot::openDirectory(const QStringList &relativePath) const
{
    return open(relativePath, true);
}

ShareRoot::Opened ShareRoot::open(const QStringList &relativePath, bool directory) const
{
    const QString candidate = joined(m_path, relativePath);
    if (m_lookup == Lookup::KernelFirst) {
        // An empty path would be refused by the kernel, so the root itself is asked for as ".".
        const QByteArray names = relativePath.isEmpty()
            ? QByteArray(".")
            : QFile::encodeName(relativePath.join(QLatin1Char('/')));
        Descriptor opened(
            openat2(m_fd, names.constData(), readFlags | (directory ? O_DIRECTORY : 0),
                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
        if (opened.get() >= 0)
            return {ofKind(opened, directory, candidate), pathBasename(candidate)};
        // A link on the way is for the checked walk to judge.
        if (errno != ELOOP && errno != EXDEV && !kernelLacksOpenat2(errno))
            throwOpenFailure(errno, directory, candidate);
    }
    return openByCheckedWalk(candidate, directory);
}

ShareRoot::Opened ShareRoot::openByCheckedWalk(const QString &candidate, bool directory) const
{
    std::array<char, PATH_MAX> resolvedBytes {};
    // Follows links by path text, so its answer is only a claim about this moment; the walk and
    // the identity comparison below confirm it.
    if (!::realpath(QFile::encodeName(candidate).constData(), resolvedBytes.data()))
        throwOpenFailure(errno, directory, candidate);
    const QString resolved = QFile::decodeName(resolvedBytes.data());
    const std::optional<QString> below = pathBelowRoot(m_path, resolved);
    if (!below)
        throw MalformedRequestError("Path outside the share");
    struct stat checked
    {
    };
    if (::stat(resolvedBytes.data(), &checked) != 0)
        throwOpenFailure(errno, directory, candidate);

    // Walks the resolved names from the held folder. A name that has become a link since realpath
    // makes the open fail.
    Descriptor opened(walkWithoutLinks(m_fd, below->split(QLatin1Char('/'), Qt::SkipEmptyParts),
        readFlags | (directory ? O_DIRECTORY : 0)));
    if (opened.get() < 0)
        throwOpenFailure(errno, directory, candidate);
    struct stat info
    {
    };
    if (::fstat(opened.get(), &info) != 0)
        throwOpenFailure(errno, directory, candidate);
    // Something was swapped between the check and the open: the checked entry is not there.
    if (info.st_dev != checked.st_dev || info.st_ino != checked.st_ino)
        throwOpenFailure(ENOENT, directory, candidate);
    // The name comes from the resolved path: a link "a" to "b.txt" yields "b.txt".
    return {ofKind(opened, directory, candidate), pathBasename(resolved)};
}

int openResolvedFile(const QString &resolvedPath)
{
    const QByteArray path = QFile::encodeName(resolvedPath);
    Descriptor opened(openat2(
        AT_FDCWD, path.constData(), readFlags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    // Only a missing openat2 leads to the walk. A link on the way is an error here, not a reason
    // to try again.
    if (opened.get() < 0 && kernelLacksOpenat2(errno)) {
        const Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        opened = Descriptor(walkWithoutLinks(
            root.get(), resolvedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts), readFlags));
    }
    if (opened.get() < 0)
        throwOpenFailure(errno, false, resolvedPath);
    return ofKind(opened, false, resolvedPath);
}
