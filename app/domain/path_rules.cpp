#include "domain/path_rules.h"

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
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot) : QString();
}

QString nameStem(const QString &name)
{
    return name.left(name.size() - nameExtension(name).size());
}

std::optional<QString> pathBelowRoot(const QString &root, const QString &resolvedPath)
{
    if (resolvedPath.compare(root, fileNameCase) == 0)
        return QString();
    // A root that ends in a separator (the file system's root) already carries it.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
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
    if (m_taken.contains(key(name))) {
        const QString stem = nameStem(name);
        const QString extension = nameExtension(name);
        for (int n = 2; m_taken.contains(key(chosen)); ++n)
            chosen = stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension;
    }
    m_taken.insert(key(chosen));
    return chosen;
}

QString UniqueNames::key(const QString &name) const
{
    return m_sameNameRule == Qt::CaseInsensitive ? name.toLower() : name;
}
