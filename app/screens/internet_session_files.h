#pragma once

#include "domain/internet_shared_file.h"
#include "screens/internet_session_format.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <functional>

// The files of an Internet session as the screen lists them, with the guest's selection and
// the downloads the screen started. The selection and the downloads are keyed by file id and
// outlive a change of the list.
class InternetSessionFiles : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        FileIdRole = Qt::UserRole + 1,
        RelativePathRole,
        DetailsRole,
        SelectedRole,
        DownloadingRole,
        PausedRole,
        ProgressRole,
        PercentRole,
        // Where the file was saved on this device; empty until it was.
        SavedPathRole,
    };

    explicit InternetSessionFiles(std::function<QDateTime()> now, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<InternetSharedFile> &files() const { return m_files; }
    void setFiles(QList<InternetSharedFile> files);
    const InternetSharedFile *file(const QString &id) const;

    bool isSelected(const QString &id) const { return m_selected.contains(id); }
    const QSet<QString> &selected() const { return m_selected; }
    void setSelected(const QString &id, bool selected);
    void selectAll();
    void clearSelection();

    const DownloadUiState *download(const QString &id) const;
    bool hasDownloads() const { return !m_downloads.isEmpty(); }
    void startDownload(const QString &id);
    void finishDownload(const QString &id);
    // False when the id has no download.
    bool setProgress(const QString &id, double fraction);
    void pause(const QString &id);
    void resume(const QString &id);
    void setSaved(const QString &id, const QString &path);
    QString savedPath(const QString &id) const { return m_saved.value(id); }
    // Moves elapsed time, speed and time left on.
    void refreshDownloads();

signals:
    void selectionChanged();

private:
    void changed(const QString &id, const QList<int> &roles);
    QString details(const InternetSharedFile &file) const;

    std::function<QDateTime()> m_now;
    QList<InternetSharedFile> m_files;
    // Each id's row: progress arrives many times a second, for one of maybe 100,000 files.
    QHash<QString, int> m_rows;
    QSet<QString> m_selected;
    QHash<QString, DownloadUiState> m_downloads;
    QHash<QString, QString> m_saved;
};
