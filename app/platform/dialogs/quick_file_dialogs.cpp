#include "platform/dialogs/quick_file_dialogs.h"

#include "domain/path_rules.h"
#include "platform/settings/app_settings.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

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

// Qt Quick's own dialogs take the window's palette, except the path bar above the file list,
// whose box is always white: with a dark palette its light text cannot be read there.
void dressPathBarsBelow(QQuickItem *item)
{
    if (QByteArray(item->metaObject()->className()).contains("FolderBreadcrumbBar")) {
        auto *box = item->property("background").value<QQuickItem *>();
        auto *palette = item->property("palette").value<QObject *>();
        if (box && palette)
            box->setProperty("color", palette->property("base"));
    }
    for (QQuickItem *child : item->childItems())
        dressPathBarsBelow(child);
}

void dressPathBars(QWindow *window)
{
    if (auto *quickWindow = qobject_cast<QQuickWindow *>(window)) {
        QQuickItem *content = quickWindow->contentItem();
        dressPathBarsBelow(content->parentItem() ? content->parentItem() : content);
    }
}

// Opens the dialog and waits until it closes; true when it was accepted.
QCoro::Task<bool> runDialog(QObject *dialog, QWindow *window)
{
    DialogOutcome outcome(dialog);
    QMetaObject::invokeMethod(dialog, "open");
    dressPathBars(window);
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

// Where the pickers start: where the last choice was made, else the home folder.
QUrl pickerStartFolder()
{
    const QString remembered = appsettings::pickerFolder();
    const bool usable = !remembered.isEmpty() && QFileInfo(remembered).isDir();
    return QUrl::fromLocalFile(usable ? remembered : QDir::homePath());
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

DialogTurn::DialogTurn(DialogTurns *turns)
    : m_turns(turns)
{
}

DialogTurn::DialogTurn(DialogTurn &&other) noexcept
    : m_turns(std::exchange(other.m_turns, nullptr))
{
}

DialogTurn::~DialogTurn()
{
    if (m_turns)
        m_turns->finish();
}

QCoro::Task<DialogTurn> DialogTurns::take()
{
    const quint64 ticket = m_nextTicket++;
    while (m_served < ticket)
        co_await qCoro(this, &DialogTurns::advanced);
    co_return DialogTurn(this);
}

void DialogTurns::finish()
{
    ++m_served;
    // The next dialog opens from the event loop, not from inside the closing one's teardown.
    QMetaObject::invokeMethod(this, &DialogTurns::advanced, Qt::QueuedConnection);
}

QuickFileDialogs::QuickFileDialogs(QQmlEngine &engine, QWindow *window)
    : m_engine(&engine)
    , m_window(window)
    , m_turns(std::make_unique<DialogTurns>())
{
}

QuickFileDialogs::~QuickFileDialogs() = default;

QCoro::Task<QStringList> QuickFileDialogs::openFiles(QString title)
{
    const DialogTurn turn = co_await m_turns->take();
    DialogPtr dialog = createDialog(m_engine, m_window, fileDialogQml,
        {{QStringLiteral("title"), title}, {QStringLiteral("fileMode"), openFilesMode},
            {QStringLiteral("currentFolder"), pickerStartFolder()}});
    QStringList paths;
    if (co_await runDialog(dialog.get(), m_window)) {
        for (const QUrl &url : dialog->property("selectedFiles").value<QList<QUrl>>())
            paths.append(url.toLocalFile());
    }
    if (!paths.isEmpty() && !paths.first().isEmpty())
        appsettings::setPickerFolder(QFileInfo(paths.first()).absolutePath());
    co_return paths;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::pickFolder(QString title)
{
    const DialogTurn turn = co_await m_turns->take();
    DialogPtr dialog = createDialog(m_engine, m_window, folderDialogQml,
        {{QStringLiteral("title"), title}, {QStringLiteral("currentFolder"), pickerStartFolder()}});
    if (!co_await runDialog(dialog.get(), m_window))
        co_return std::nullopt;
    const QString folder = localPath(dialog->property("selectedFolder"));
    // The next pick starts beside this folder, where it can be chosen again.
    if (!folder.isEmpty())
        appsettings::setPickerFolder(QFileInfo(folder).absolutePath());
    co_return folder;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::pickSaveFolder(QString title)
{
    const DialogTurn turn = co_await m_turns->take();
    DialogPtr dialog = createDialog(m_engine, m_window, folderDialogQml,
        {{QStringLiteral("title"), title},
            {QStringLiteral("currentFolder"), QUrl::fromLocalFile(saveFolder())}});
    if (!co_await runDialog(dialog.get(), m_window))
        co_return std::nullopt;
    co_return localPath(dialog->property("selectedFolder"));
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::saveFile(QString title, QString proposedName)
{
    const DialogTurn turn = co_await m_turns->take();
    // The name comes from a peer: a path in it must not choose the folder.
    const std::optional<QString> name = peerFileName(proposedName);
    QVariantMap shown {{QStringLiteral("title"), title}, {QStringLiteral("fileMode"), saveFileMode},
        {QStringLiteral("options"), dontConfirmOverwriteOption}};
    if (name)
        shown.insert(QStringLiteral("selectedFile"),
            QUrl::fromLocalFile(QDir(saveFolder()).filePath(*name)));
    else
        shown.insert(QStringLiteral("currentFolder"), QUrl::fromLocalFile(saveFolder()));
    // Qt Quick's own dialog never asks before replacing, so the question is asked here for all.
    while (true) {
        DialogPtr dialog = createDialog(m_engine, m_window, fileDialogQml, shown);
        if (!co_await runDialog(dialog.get(), m_window))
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
        if (co_await runDialog(confirm.get(), m_window))
            co_return path;
        shown.insert(QStringLiteral("selectedFile"), QUrl::fromLocalFile(path));
    }
}

#include "quick_file_dialogs.moc"
