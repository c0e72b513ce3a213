/*
 * Serves the files of an Internet session to QML as a flat list, one row per file, together with
 * selection, download progress and saved path. The file list is replaced as a whole, while
 * selection, downloads and saved paths are kept by file id and so outlive a replacement. Changes
 * to one file go through changed, which turns its id into a row and names the roles to read again.
 * Time comes from the clock function given at construction, which drives pause lengths and
 * progress texts.
 */
#include "screens/internet_session_files.h"

namespace {

// The roles whose values depend on a download's state. Details belongs here because its text
// switches between the plain size and the progress.
const QList<int> downloadRoles {InternetSessionFiles::DetailsRole,
    InternetSessionFiles::DownloadingRole, InternetSessionFiles::PausedRole,
    InternetSessionFiles::ProgressRole, InternetSessionFiles::PercentRole};

} // namespace

InternetSessionFiles::InternetSessionFiles(std::function<QDateTime()> now, QObject *parent)
    : QAbstractListModel(parent)
    , m_now(std::move(now))
{
}

int InternetSessionFiles::rowCount(const QModelIndex &parent) const
{
    // A valid parent is one of the rows, and rows of a flat list have no children.
    return parent.isValid() ? 0 : int(m_files.size());
}

QVariant InternetSessionFiles::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_files.size())
        return {};
    const InternetSharedFile &file = m_files.at(index.row());
    const DownloadUiState *running = download(file.id());
    switch (role) {
    case FileIdRole:
        return file.id();
    case RelativePathRole:
        return file.relativePath();
    case DetailsRole:
        return details(file);
    case SelectedRole:
        return m_selected.contains(file.id());
    case DownloadingRole:
        return running != nullptr;
    case PausedRole:
        return running && running->paused;
    case ProgressRole:
        return running ? running->progress : 0.0;
    case PercentRole:
        // A fraction of 0.256 becomes "25.6%"; without a download it reads "0.0%".
        return QString::number((running ? running->progress : 0.0) * 100, 'f', 1)
            + QLatin1Char('%');
    case SavedPathRole:
        return m_saved.value(file.id());
    default:
        return {};
    }
}

QHash<int, QByteArray> InternetSessionFiles::roleNames() const
{
    return {{FileIdRole, "fileId"}, {RelativePathRole, "relativePath"}, {DetailsRole, "details"},
        {SelectedRole, "selected"}, {DownloadingRole, "downloading"}, {PausedRole, "paused"},
        {ProgressRole, "progress"}, {PercentRole, "percent"}, {SavedPathRole, "savedPath"}};
}

void InternetSessionFiles::setFiles(QList<InternetSharedFile> files)
{
    // The host repeats its manifest when the guest reports ready: the cards stay as they are.
    if (files == m_files)
        return;
    beginResetModel();
    m_files = std::move(files);
    // The id-to-row index must be rebuilt with the list and inside the reset, or file and changed
    // would point at rows of the old list.
    m_rows.clear();
    m_rows.reserve(m_files.size());
    for (int row = 0; row < m_files.size(); ++row)
        m_rows.insert(m_files.at(row).id(), row);
    endResetModel();
}

// The pointer leads into m_files, so it must not be kept across a setFiles that replaces the list.
const InternetSharedFile *InternetSessionFiles::file(const QString &id) const
{
    const auto row = m_rows.constFind(id);
    return row == m_rows.cend() ? nullptr : &m_files.at(*row);
}

// An id without a row is recorded as well; only the row update is left out for it.
void InternetSessionFiles::setSelected(const QString &id, bool selected)
{
    if (selected == m_selected.contains(id))
        return;
    if (selected)
        m_selected.insert(id);
    else
        m_selected.remove(id);
    changed(id, {SelectedRole});
    emit selectionChanged();
}

void InternetSessionFiles::selectAll()
{
    for (const InternetSharedFile &file : std::as_const(m_files))
        m_selected.insert(file.id());
    // A single signal covers the whole range instead of one per row. The guard is needed because
    // an empty list has no first or last index.
    if (!m_files.isEmpty())
        emit dataChanged(index(0), index(int(m_files.size()) - 1), {SelectedRole});
    emit selectionChanged();
}

void InternetSessionFiles::clearSelection()
{
    if (m_selected.isEmpty())
        return;
    m_selected.clear();
    if (!m_files.isEmpty())
        emit dataChanged(index(0), index(int(m_files.size()) - 1), {SelectedRole});
    emit selectionChanged();
}

const DownloadUiState *InternetSessionFiles::download(const QString &id) const
{
    const auto found = m_downloads.constFind(id);
    return found == m_downloads.cend() ? nullptr : &*found;
}

void InternetSessionFiles::startDownload(const QString &id)
{
    DownloadUiState fresh;
    fresh.startTime = m_now();
    restartRate(fresh, 0, fresh.startTime);
    // Replaces any earlier state of the same id, so a repeated download begins again from zero.
    m_downloads.insert(id, fresh);
    changed(id, downloadRoles);
}

void InternetSessionFiles::setSaved(const QString &id, const QString &path)
{
    m_saved.insert(id, path);
    changed(id, {SavedPathRole});
}

void InternetSessionFiles::finishDownload(const QString &id)
{
    // With the state gone, the row falls back to not downloading, zero progress and the plain file
    // size. An id that was not downloading causes no signal.
    if (m_downloads.remove(id) > 0)
        changed(id, downloadRoles);
}

// Returns false when the id has no running download, so progress that arrives after finishDownload
// does not bring it back.
bool InternetSessionFiles::setProgress(const QString &id, double fraction)
{
    const auto found = m_downloads.find(id);
    if (found == m_downloads.end())
        return false;
    const InternetSharedFile *shared = file(id);
    recordProgress(*found, shared ? shared->size() : 0, fraction, m_now());
    changed(id, downloadRoles);
    return true;
}

void InternetSessionFiles::pause(const QString &id)
{
    const auto found = m_downloads.find(id);
    // A second pause is ignored, as it would move pauseStart forward and lose the time already
    // spent paused.
    if (found == m_downloads.end() || found->paused)
        return;
    found->pauseStart = m_now();
    found->paused = true;
    found->samples.clear();
    changed(id, downloadRoles);
}

void InternetSessionFiles::resume(const QString &id)
{
    const auto found = m_downloads.find(id);
    if (found == m_downloads.end() || !found->paused)
        return;
    if (found->pauseStart)
        found->pausedTotal += std::chrono::milliseconds(found->pauseStart->msecsTo(m_now()));
    // Pauses add up: one of 7 s and a later one of 3 s leave pausedTotal at 10,000 ms.
    found->pauseStart.reset();
    found->paused = false;
    const InternetSharedFile *shared = file(id);
    restartRate(*found, shared ? shared->size() : 0, m_now());
    changed(id, downloadRoles);
}

// Only the details text depends on the current time, so it alone is read again between progress
// reports.
void InternetSessionFiles::refreshDownloads()
{
    for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it)
        changed(it.key(), {DetailsRole});
}

void InternetSessionFiles::changed(const QString &id, const QList<int> &roles)
{
    // A download or saved path may belong to an id that is not in the list; there is then no row
    // to update.
    if (const auto row = m_rows.constFind(id); row != m_rows.cend())
        emit dataChanged(index(*row), index(*row), roles);
}

QString InternetSessionFiles::details(const InternetSharedFile &file) const
{
    if (const DownloadUiState *running = download(file.id()))
        return progressDetails(file.size(), *running, m_now());
    return formatSize(file.size());
}
