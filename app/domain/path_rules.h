#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// The path rules both transports share: where a path lies relative to a share's root, a path's
// last name and its extension, and the unique names under which chosen files are offered.

// Linux names differ by letter case alone; the desktop systems' usual file systems ignore it.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
inline constexpr Qt::CaseSensitivity fileNameCase = Qt::CaseInsensitive;
#else
inline constexpr Qt::CaseSensitivity fileNameCase = Qt::CaseSensitive;
#endif

// A path's names, with both "\" and "/" taken as separators; empty names dropped.
QStringList pathNames(const QString &path);

// A path's last name, with both "\" and "/" taken as separators; empty when there is none.
QString pathBasename(const QString &path);

// The extension of a name, dot included; none when the name's only dot leads it (".profile").
QString nameExtension(const QString &name);

// The name without its extension.
QString nameStem(const QString &name);

// Where a fully resolved path lies below root, with "/" separators: empty for the root itself,
// none when it lies outside. Whole names only, compared by the file system's letter-case rule.
std::optional<QString> pathBelowRoot(const QString &root, const QString &resolvedPath);

// Whether a resolved path is the root or lies below it.
bool isResolvedInsideRoot(const QString &root, const QString &resolvedPath);

// The path of a file strictly below root; none for the root itself and for paths outside it.
std::optional<QString> relativePathWithin(const QString &root, const QString &resolvedPath);

// "stem (n).ext": the form a name takes when it is already in use.
QString numberedName(const QString &name, int n);

// Why a relative path a peer sent cannot name a file below a folder of ours, or none when it
// can: names separated by "/" only; none empty, "." or ".."; no leading "/" or drive letter; no
// backslash or control character. Nothing is repaired.
std::optional<QString> peerRelativePathProblem(const QString &relativePath);

// The name under which to save a file a peer named: the last name of what it sent, none when
// the rule above refuses that name (".", "..", a drive letter, a control character).
std::optional<QString> peerFileName(const QString &peerName);

// Hands out the names under which the chosen files of one share are offered: a name itself while
// it is new, else "stem (n).ext" with the first free n from 2. Which names count as the same is
// the caller's rule: a LAN share's names are matched exactly, an Internet share's in lower case
// so that they stay distinct on the guest's case-insensitive file systems too.
class UniqueNames
{
public:
    explicit UniqueNames(Qt::CaseSensitivity sameNameRule);

    QString claim(const QString &name);

private:
    QString key(const QString &name) const;

    Qt::CaseSensitivity m_sameNameRule;
    QSet<QString> m_taken;
};
