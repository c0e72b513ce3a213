#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

// Opens what a folder share serves so that the opened entry is the checked one: lookups start
// from the shared folder, held open since the share started, and no link is followed out of
// it, even when a folder inside is swapped for a link while a request runs. Links that stay
// inside the share keep working.
class ShareRoot
{
public:
    enum class Lookup {
        // One kernel call that follows no link and stays beneath the folder (openat2), where
        // the kernel has it; a path through links goes the checked way below.
        KernelFirst,
        // The path is resolved and checked, then opened one name at a time without following
        // links, and the opened entry must be the checked one.
        CheckedWalk,
    };

    // An open entry beneath the folder: the descriptor is the caller's to close; the name is
    // its last name once links are resolved.
    struct Opened
    {
        int fd = -1;
        QString name;
    };

    // Opens the resolved folder; throws FileSystemError when it cannot.
    explicit ShareRoot(const QString &resolvedPath, Lookup lookup = Lookup::KernelFirst);
    ~ShareRoot();
    ShareRoot(const ShareRoot &) = delete;
    ShareRoot &operator=(const ShareRoot &) = delete;

    const QString &path() const { return m_path; }

    // The regular file, or the folder (the root itself for no names), at a validated relative
    // path, opened for reading. Throws FileSystemError when it is missing or of the other
    // kind, and MalformedRequestError when it lies outside the share.
    Opened openFile(const QStringList &relativePath) const;
    Opened openDirectory(const QStringList &relativePath) const;

private:
    Opened open(const QStringList &relativePath, bool directory) const;
    Opened openByCheckedWalk(const QString &candidate, bool directory) const;

    const QString m_path;
    const Lookup m_lookup;
    int m_fd = -1;
};

// A file of a file share at its resolved path, opened only if no name on the way is a link, so
// that a name swapped for a link after the share started cannot lead elsewhere. The
// descriptor is the caller's to close; throws FileSystemError.
int openResolvedFile(const QString &resolvedPath);
