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
#include <optional>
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

    // An answer given while the dialog was being opened, before anyone awaited it.
    std::optional<bool> answer() const { return m_answer; }

signals:
    void answered(bool accepted);

private slots:
    void accept() { answer(true); }
    void reject() { answer(false); }

private:
    void answer(bool accepted)
    {
        if (m_answer)
            return;
        m_answer = accepted;
        emit answered(accepted);
    }

    std::optional<bool> m_answer;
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
    if (const std::optional<bool> answer = outcome.answer())
        co_return *answer;
    // A dialog that could not be shown never answers; Qt Quick's own dialog is not shown when
    // one of the QML modules it needs is missing.
    if (!dialog->property("visible").toBool())
        throw std::runtime_error("The file dialog could not be opened.");
    co_return co_await qCoro(&outcome, &DialogOutcome::answered);
}

QString localPath(const QVariant &url)
{
    return url.toUrl().toLocalFile();
}

// The folder a save starts in. A missing download folder is created, as browsers do: a fresh
// account has none, and Qt Quick's dialog would answer with a path in a folder that does not
// exist.
QString saveFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir().mkpath(downloads))
        return downloads;
    return QDir::homePath();
}

} // namespace

QString chosenSavePath(const QUrl &selectedFile, const QUrl &currentFolder)
{
    if (selectedFile.isLocalFile())
        return selectedFile.toLocalFile();
    if (selectedFile.isEmpty() || !selectedFile.scheme().isEmpty())
        return {};
    // Qt 6.4's own dialog gives a typed name as a bare path: without the file scheme, with a
    // '#' or '?' in the name parsed as URL syntax. Reassembling and decoding restores it.
    QString path = QUrl::fromPercentEncoding(selectedFile.toEncoded());
    const QString folder = currentFolder.toLocalFile();
    // A typed absolute path comes appended to the folder.
    if (!folder.isEmpty() && path.startsWith(folder + QLatin1String("//")))
        path = path.mid(folder.size() + 1);
    if (!QDir::isAbsolutePath(path))
        return {};
    return QDir::cleanPath(path);
}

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
    QString proposed = QDir(saveFolder()).filePath(proposedName);
    // Qt Quick's own dialog never asks before replacing, so the question is asked here for all.
    while (true) {
        DialogPtr dialog = createDialog(m_engine, m_window, fileDialogQml,
            {{QStringLiteral("title"), title}, {QStringLiteral("fileMode"), saveFileMode},
                {QStringLiteral("options"), dontConfirmOverwriteOption},
                {QStringLiteral("selectedFile"), QUrl::fromLocalFile(proposed)}});
        if (!co_await runDialog(dialog.get()))
            co_return std::nullopt;
        const QString path = chosenSavePath(
            dialog->property("selectedFile").toUrl(), dialog->property("currentFolder").toUrl());
        // The received file would be dropped without a word.
        if (path.isEmpty())
            throw std::runtime_error("The save dialog did not tell where to save the file.");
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
