/*
 * Decides which files of a share's manifest to fetch. Each file passes in turn the request filter,
 * the rules for paths from a peer, a comparison with the paths accepted before it, and a check
 * against the output folder. The first test it fails leaves it out, with a sentence for the user
 * unless it was merely not requested. The order of the manifest therefore decides which of two
 * clashing files is kept.
 */
#include "received_files.h"

#include "domain/path_rules.h"
#include "domain/visible_text.h"
#include "services/files/received_file_placement.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace {

QString quoted(const QString &path)
{
    return QLatin1Char('"') + visibleText(path) + QLatin1Char('"');
}

bool isRequested(const QString &relativePath, const QStringList &requested)
{
    if (requested.isEmpty())
        return true;
    return std::any_of(requested.begin(), requested.end(), [&](const QString &request) {
        // The added slash keeps a request to whole names: photos takes photos/a.jpg but not
        // photos2/a.jpg.
        const QString folder
            = request.endsWith(QLatin1Char('/')) ? request : request + QLatin1Char('/');
        return relativePath == request || relativePath.startsWith(folder);
    });
}

} // namespace

ReceivePlan planReceive(
    const QList<InternetSharedFile> &manifest, const QStringList &requested, const QString &folder)
{
    ReceivePlan plan;
    // Every path and folder taken so far, by its letter-case-free form.
    QHash<QString, QString> taken;
    QHash<QString, bool> takenAsFolder;
    QSet<QString> matchedRequests;
    for (const InternetSharedFile &file : manifest) {
        const QString &path = file.relativePath();
        if (!isRequested(path, requested))
            continue;
        // Noted before the path is judged, so a request whose files are all refused is not also
        // reported as unmatched.
        for (const QString &request : requested) {
            if (isRequested(path, {request}))
                matchedRequests.insert(request);
        }
        if (const auto problem = peerRelativePathProblem(path)) {
            plan.refusals.append(QStringLiteral("Refused %1: %2.").arg(quoted(path), *problem));
            continue;
        }
        const QStringList names = path.split(QLatin1Char('/'));
        std::optional<QString> clash;
        QString prefix;
        for (qsizetype i = 0; i < names.size() && !clash; ++i) {
            prefix += (i > 0 ? QStringLiteral("/") : QString()) + names.at(i);
            const bool folder = i + 1 < names.size();
            const auto existing = taken.constFind(prefix.toCaseFolded());
            if (existing == taken.constEnd())
                continue;
            // Once Photos/a.jpg is accepted, photos/b.jpg finds Photos under the same folded key
            // and is refused.
            if (*existing != prefix)
                clash = QStringLiteral("it differs from %1 only in letter case")
                            .arg(quoted(*existing));
            else if (!folder || !takenAsFolder.value(existing.key()))
                clash = QStringLiteral("%1 is both a file and a folder").arg(quoted(prefix));
        }
        if (!clash)
            clash = placementProblem(folder, path);
        if (clash) {
            plan.refusals.append(QStringLiteral("Refused %1: %2.").arg(quoted(path), *clash));
            continue;
        }
        // Recorded only for accepted files, so a refused path cannot make a later one clash.
        prefix.clear();
        for (qsizetype i = 0; i < names.size(); ++i) {
            prefix += (i > 0 ? QStringLiteral("/") : QString()) + names.at(i);
            taken.insert(prefix.toCaseFolded(), prefix);
            takenAsFolder.insert(prefix.toCaseFolded(), i + 1 < names.size());
        }
        plan.files.append(file);
    }
    for (const QString &request : requested) {
        if (!matchedRequests.contains(request))
            plan.unmatched.append(request);
    }
    return plan;
}
