/*
 * Splits, compares and renames paths purely as text, without touching the file system. The
 * containment queries all rest on pathBelowRoot(), so they share one comparison rule; it does not
 * interpret "..", which is why callers must resolve paths first. Names from a peer are tested by
 * peerRelativePathProblem(), and UniqueNames builds its numbered names from the stem and extension
 * helpers.
 */
#include "domain/path_rules.h"

#include <algorithm>

QStringList pathNames(const QString &path)
{
    QString normalized = path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString pathBasename(const QString &path)
{
    const QStringList names = pathNames(path);
    return names.isEmpty() ? QString() : names.last();
}

QString nameExtension(const QString &name)
{
    // Only the last dot counts: "a.tar.gz" has the extension ".gz", so its numbered form is "a.tar
    // (2).gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot) : QString();
}

QString nameStem(const QString &name)
{
    // Cutting by the extension's length ensures that stem and extension together rebuild the name.
    return name.left(name.size() - nameExtension(name).size());
}

QString numberedName(const QString &name, int n)
{
    return nameStem(name) + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')')
        + nameExtension(name);
}

std::optional<QString> peerRelativePathProblem(const QString &relativePath)
{
    if (relativePath.isEmpty())
        return QStringLiteral("the path is empty");
    if (relativePath.startsWith(QLatin1Char('/')))
        return QStringLiteral("the path is absolute");
    // The limit of 128 restricts this to ASCII letters, since isLetter() also accepts other
    // scripts.
    if (relativePath.size() >= 2 && relativePath.at(1) == QLatin1Char(':')
        && relativePath.at(0).unicode() < 128 && relativePath.at(0).isLetter())
        return QStringLiteral("the path starts with a drive letter");
    if (relativePath.contains(QLatin1Char('\\')))
        return QStringLiteral("the path holds a backslash");
    const bool control = std::any_of(relativePath.begin(), relativePath.end(),
        [](QChar c) { return c.category() == QChar::Other_Control; });
    if (control)
        return QStringLiteral("the path holds a control character");
    // The split keeps empty parts, so "a//b" and "a/" are refused here.
    for (const QString &name : relativePath.split(QLatin1Char('/'))) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return QStringLiteral("the path has an empty, \".\" or \"..\" part");
    }
    return std::nullopt;
}

std::optional<QString> peerFileName(const QString &peerName)
{
    // Folders in the peer's name are dropped before the check: "dir\a.txt" becomes "a.txt". A name
    // without any part becomes empty and is refused.
    const QString name = pathBasename(peerName);
    if (peerRelativePathProblem(name))
        return std::nullopt;
    return name;
}

std::optional<QString> pathBelowRoot(const QString &root, const QString &resolvedPath)
{
    if (resolvedPath.compare(root, fileNameCase) == 0)
        return QString();
    // A root that ends in a separator (the file system's root) already carries it.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // The separator at the end of the prefix keeps "/srv/share2" from counting as below
    // "/srv/share".
    if (!resolvedPath.startsWith(prefix, fileNameCase))
        return std::nullopt;
    return resolvedPath.mid(prefix.size());
}

bool isResolvedInsideRoot(const QString &root, const QString &resolvedPath)
{
    return pathBelowRoot(root, resolvedPath).has_value();
}

std::optional<QString> relativePathWithin(const QString &root, const QString &resolvedPath)
{
    std::optional<QString> below = pathBelowRoot(root, resolvedPath);
    if (below && below->isEmpty())
        return std::nullopt;
    return below;
}

UniqueNames::UniqueNames(Qt::CaseSensitivity sameNameRule)
    : m_sameNameRule(sameNameRule)
{
}

QString UniqueNames::claim(const QString &name)
{
    QString chosen = name;
    // Each candidate starts from the original name, so a third "a.txt" becomes "a (3).txt" and not
    // "a (2) (3).txt".
    for (int n = 2; m_taken.contains(key(chosen)); ++n)
        chosen = numberedName(name, n);
    // Numbered names are recorded too: if "a (2).txt" was handed out, a file really called that
    // gets "a (2) (2).txt".
    m_taken.insert(key(chosen));
    return chosen;
}

QString UniqueNames::key(const QString &name) const
{
    return m_sameNameRule == Qt::CaseInsensitive ? name.toLower() : name;
}
