#include "platform/dialogs/quick_file_dialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>
#include <memory>
#include <stdexcept>

namespace {

const char fileDialogQml[] = "import QtQuick.Dialogs\nFileDialog {}\n";
const char folderDialogQml[] = "import QtQuick.Dialogs\nFolderDialog {}\n";
const char confirmQml[] = "import QtQuick.Dialogs\nMessageDialog {"
                          " buttons: MessageDialog.Yes | MessageDialog.No }\n";

// FileDialog.FileMode and FileDialog.FileDialogOption values.
constexpr int openFilesMode = 1;
constexpr int saveFileMode = 2;
constexpr int dontConfirmOverwriteOption = 0x2;

// Turns a dialog's accepted()/rejected() pair into one awaitable answer.
class DialogOutcome : public QObject
{
    Q_OBJECT
public:
    explicit DialogOutcome(QObject *dialog)
    {
        connect(dialog, SIGNAL(accepted()), this, SLOT(accept()));
        connect(dialog, SIGNAL(rejected()), this, SLOT(reject()));
        connect(dialog, &QObject::destroyed, this, &DialogOutcome::reject);
    }

signals:
    void answered(bool accepted);

private slots:
    void accept() { emit answered(true); }
    void reject() { emit answered(false); }
};

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};
using DialogPtr = std::unique_ptr<QObject, DeleteLater>;

DialogPtr createDialog(
    QQmlEngine *engine, QWindow *window, const char *source, const QVariantMap &properties)
{
    if (!engine)
        throw std::runtime_error("The file dialogs are not available.");
    QQmlComponent component(engine);
    component.setData(source, QUrl());
    QVariantMap initial = properties;
    if (window)
        initial.insert(QStringLiteral("parentWindow"), QVariant::fromValue(window));
    DialogPtr dialog(component.createWithInitialProperties(initial));
    if (!dialog)
        throw std::runtime_error(component.errorString().trimmed().toStdString());
    return dialog;
}

// Opens the dialog and waits until it closes; true when it was accepted.
QCoro::Task<bool> runDialog(QObject *dialog)
{
    DialogOutcome outcome(dialog);
    QMetaObject::invokeMethod(dialog, "open");
    co_return co_await qCoro(&outcome, &DialogOutcome::answered);
}

QString localPath(const QVariant &url)
{
    return url.toUrl().toLocalFile();
}

} // namespace

QuickFileDialogs::QuickFileDialogs(QQmlEngine &engine, QWindow *window)
    : m_engine(&engine)
    , m_window(window)
{
}

QCoro::Task<QStringList> QuickFileDialogs::openFiles(QString title)
{
    DialogPtr dialog = createDialog(m_engine, m_window, fileDialogQml,
        {{QStringLiteral("title"), title}, {QStringLiteral("fileMode"), openFilesMode}});
    QStringList paths;
    if (co_await runDialog(dialog.get())) {
        for (const QUrl &url : dialog->property("selectedFiles").value<QList<QUrl>>())
            paths.append(url.toLocalFile());
    }
    co_return paths;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::pickFolder(QString title)
{
    DialogPtr dialog
        = createDialog(m_engine, m_window, folderDialogQml, {{QStringLiteral("title"), title}});
    if (!co_await runDialog(dialog.get()))
        co_return std::nullopt;
    co_return localPath(dialog->property("selectedFolder"));
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::saveFile(QString title, QString proposedName)
{
    QString proposed = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                           .filePath(proposedName);
    // Qt Quick's own dialog never asks before replacing, so the question is asked here for all.
    while (true) {
        DialogPtr dialog = createDialog(m_engine, m_window, fileDialogQml,
            {{QStringLiteral("title"), title}, {QStringLiteral("fileMode"), saveFileMode},
                {QStringLiteral("options"), dontConfirmOverwriteOption},
                {QStringLiteral("selectedFile"), QUrl::fromLocalFile(proposed)}});
        if (!co_await runDialog(dialog.get()))
            co_return std::nullopt;
        const QString path = localPath(dialog->property("selectedFile"));
        if (path.isEmpty())
            co_return std::nullopt;
        if (!QFileInfo::exists(path))
            co_return path;
        DialogPtr confirm = createDialog(m_engine, m_window, confirmQml,
            {{QStringLiteral("title"), QStringLiteral("Confirm Save As")},
                {QStringLiteral("text"),
                    QStringLiteral("%1 already exists.").arg(QFileInfo(path).fileName())},
                {QStringLiteral("informativeText"), QStringLiteral("Do you want to replace it?")}});
        if (co_await runDialog(confirm.get()))
            co_return path;
        proposed = path;
    }
}

#include "quick_file_dialogs.moc"
