/*
 * Exercises QuickFileDialogs through the dialogs it really shows: a request starts as a task, the
 * test finds the dialog's controls in the window, presses or types, then polls the task's outcome
 * until it is done. The fixture points HOME and the config folder at a temporary directory, so
 * proposed folders and answers can be compared with known paths. Dialogs open one at a time, so
 * each round has to answer or cancel its own before the next begins. The last test checks
 * chosenSavePath alone, without a window.
 */
#include "fakes/quick_driver.h"
#include "fakes/task_waiter.h"
#include "platform/dialogs/quick_file_dialogs.h"
#include "platform/settings/app_settings.h"
#include "support/quick_object_finder.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Qt Quick's own dialogs (the offscreen platform has no native ones) in a window of their own,
// with a fresh home folder that has no download folder yet.
class QuickFileDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // Has to run before the first qputenv, or TearDown would put the test's own values back.
        // If the home folder is not valid, nothing has been saved yet and TearDown has nothing to
        // restore.
        for (const char *name : {"HOME", "XDG_CONFIG_HOME"})
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", QFile::encodeName(home.path()));
        // Where a user-dirs.dirs could move the download folder elsewhere.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(".config")));
        window.resize(900, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    void TearDown() override
    {
        for (const SavedVariable &variable : saved) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }

    QQuickItem *findItem(const std::function<bool(QQuickItem *)> &matches)
    {
        return findVisibleQuickItem(window.contentItem(), matches);
    }

    void click(QQuickItem *item)
    {
        // The item's own coordinates start at its corner, while the mouse event needs a position
        // in the window.
        const QPoint centre
            = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(&window, Qt::LeftButton, {}, centre, 20);
    }

    // Finds a visible button by its exact text or by a part of its icon's address. The class name
    // is searched for "Button" because types made in QML carry generated suffixes. The icon is
    // read through QQmlProperty, which follows the dotted path into the grouped property; an item
    // without an icon yields an empty address, which contains none of the names looked for.
    QQuickItem *button(const char *iconOrText)
    {
        const QString wanted = QString::fromLatin1(iconOrText);
        return findItem([&](QQuickItem *item) {
            return QString::fromLatin1(item->metaObject()->className()).contains("Button")
                && (item->property("text").toString() == wanted
                    || QQmlProperty::read(item, "icon.source").toUrl().toString().contains(wanted));
        });
    }

    // Whether the open file dialog came to list every entry of folder in time.
    bool waitForListing(const QString &folder)
    {
        // Hidden entries are not counted, as QDir::Hidden is not asked for: a home with Downloads
        // and .config gives 1.
        const qsizetype entries
            = QDir(folder).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot).size();
        return waitUntil(
            [&] {
                QQuickItem *list = findItem([](QQuickItem *item) {
                    return item->objectName() == QLatin1String("fileDialogListView");
                });
                return list && list->property("count").toInt() == entries;
            },
            std::chrono::seconds(10));
    }

    // The flag keeps a variable that was set but empty apart from one that was not set, which
    // TearDown has to unset again.
    struct SavedVariable
    {
        const char *name;
        QByteArray value;
        bool set;
    };

    // The order of these members matters: dialogs and driver are built from engine and window, so
    // they come after them and are destroyed first. The home folder is declared first and so is
    // removed last.
    QTemporaryDir home;
    QList<SavedVariable> saved;
    QQmlEngine engine;
    QQuickWindow window;
    QuickFileDialogs dialogs {engine, &window};
    QuickDriver driver {&window};
};

TEST_F(QuickFileDialogsTest, SaveAnswersWithTheFolderShownAndTheNameTyped)
{
    struct Case
    {
        const char *label;
        bool goUp;
        const char *typed; // null: the proposed name is kept
        bool pressEnter;
        const char *expected; // relative to the home folder
    };
    const Case cases[] = {
        {"proposed name", false, nullptr, false, "Downloads/report.pdf"},
        {"typed name", false, "renamed.pdf", false, "Downloads/renamed.pdf"},
        {"typed name in the folder above", true, "renamed.pdf", false, "renamed.pdf"},
        {"typed name and Enter in the folder above", true, "renamed.pdf", true, "renamed.pdf"},
        {"name that reads as URL syntax", true, "50% a#1?.pdf", false, "50% a#1?.pdf"},
        {"typed absolute path", false, "$HOME/elsewhere.pdf", false, "elsewhere.pdf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The task goes on in the event loop while the test acts as the user; outcome is where its
        // end, error or value shows up.
        auto outcome = startTask(
            dialogs.saveFile(QStringLiteral("Save report.pdf"), QStringLiteral("report.pdf")));
        QQuickItem *nameField = driver.waitFor(QStringLiteral("fileNameTextField"));
        ASSERT_TRUE(nameField);
        // The fixture's home began without this folder, so asking to save has created it.
        EXPECT_TRUE(QFileInfo(home.filePath("Downloads")).isDir());
        if (c.goUp) {
            QQuickItem *up = button("up-icon");
            ASSERT_TRUE(up);
            click(up);
            // Qt's dialog lists a folder on a thread and, once the folder just left appears in
            // the list, gives that row the focus: keys typed before then go to the list.
            ASSERT_TRUE(waitForListing(home.path()));
            // The row's focus comes in an event of its own after the listing, and names that
            // folder in the field; typing starts only once it has.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return nameField->property("text").toString() == QLatin1String("Downloads");
                },
                std::chrono::seconds(10)))
                << nameField->property("text").toString().toStdString();
        }
        if (c.typed) {
            // Selecting all first makes the typed characters replace the name in the field instead
            // of adding to it.
            nameField->forceActiveFocus();
            QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
            // The temporary home is known only at run time, so the table writes it as $HOME:
            // "$HOME/elsewhere.pdf" is typed as the full path of that file.
            const QString typed = QString::fromUtf8(c.typed).replace("$HOME", home.path());
            // Only Latin-1 characters can be typed this way, since toLatin1 gives 0 for others.
            for (const QChar character : typed)
                QTest::keyClick(&window, character.toLatin1());
            // Keys that went to another control are caught here, before they could pass for a
            // wrong answer from the dialog.
            ASSERT_EQ(nameField->property("text").toString().toStdString(), typed.toStdString());
            if (c.pressEnter)
                QTest::keyClick(&window, Qt::Key_Return);
        }
        // Open is clicked in the Enter case too, so its button must still be there after that key.
        QQuickItem *open = button("Open");
        ASSERT_TRUE(open);
        click(open);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }, std::chrono::seconds(10)));
        ASSERT_FALSE(outcome->error);
        // Two layers: the outer optional is filled when the task returned, the inner one when it
        // returned a path rather than a cancelled dialog.
        ASSERT_TRUE(outcome->value && *outcome->value);
        EXPECT_EQ(outcome->value->value().toStdString(), home.filePath(c.expected).toStdString());
    }
}

// The proposed name comes from the other side, so only its last part may reach the field. Both
// kinds of slash separate: "a\..\b.txt" leaves "b.txt". A drive prefix, a bare ".." or a control
// character (the \a in "bell\a.txt" is one) leaves the field empty.
TEST_F(QuickFileDialogsTest, SaveProposesOnlyTheLastNameOfWhatThePeerSent)
{
    struct Case
    {
        const char *proposed;
        const char *shown;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../x.pdf", "x.pdf"},
        {"/etc/passwd", "passwd"},
        {"a\\..\\b.txt", "b.txt"},
        {"C:evil.txt", ""},
        {"..", ""},
        {"bell\a.txt", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proposed);
        auto outcome
            = startTask(dialogs.saveFile(QStringLiteral("Save"), QString::fromUtf8(c.proposed)));
        QQuickItem *nameField = driver.waitFor(QStringLiteral("fileNameTextField"));
        ASSERT_TRUE(nameField);
        EXPECT_EQ(nameField->property("text").toString().toStdString(), c.shown);
        QQuickItem *cancel = button("Cancel");
        ASSERT_TRUE(cancel);
        click(cancel);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }, std::chrono::seconds(10)));
        EXPECT_FALSE(outcome->error);
        ASSERT_TRUE(outcome->value);
        // Cancelling is a normal end: the task is done without an error, and its answer holds no
        // path.
        EXPECT_FALSE(*outcome->value);
    }
}

TEST_F(QuickFileDialogsTest, DialogsAskedForTogetherOpenOneAtATimeInOrder)
{
    const QStringList names {"report.pdf", "photo.jpg", "notes.txt"};
    // All three requests are made before any dialog is answered, so the later ones have to wait
    // their turn.
    QList<std::shared_ptr<TaskOutcome<std::optional<QString>>>> outcomes;
    for (const QString &name : names)
        outcomes.append(startTask(dialogs.saveFile(QStringLiteral("Save ") + name, name)));
    auto visibleTitles = [&] {
        QStringList titles;
        // The predicate collects titles on the side and refuses every item, so the search does not
        // stop at the first title.
        findItem([&](QQuickItem *item) {
            if (item->objectName() == QLatin1String("dialogTitleBarLabel"))
                titles.append(item->property("text").toString());
            return false;
        });
        return titles;
    };
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names.at(i).toStdString());
        ASSERT_TRUE(
            waitUntil([&] { return !visibleTitles().isEmpty(); }, std::chrono::seconds(10)));
        // Let a dialog that would wrongly open on top have its chance to show.
        QTest::qWait(100);
        EXPECT_EQ(visibleTitles(), QStringList {QStringLiteral("Save ") + names.at(i)});
        QQuickItem *open = button("Open");
        ASSERT_TRUE(open);
        click(open);
        ASSERT_TRUE(waitUntil([&] { return outcomes.at(i)->done; }, std::chrono::seconds(10)));
        ASSERT_TRUE(outcomes.at(i)->value && *outcomes.at(i)->value);
        EXPECT_EQ(**outcomes.at(i)->value, home.filePath("Downloads/" + names.at(i)));
        // With i = 0 this checks requests 1 and 2: answering one dialog must not finish those
        // behind it.
        for (qsizetype later = i + 1; later < names.size(); ++later)
            EXPECT_FALSE(outcomes.at(later)->done);
    }
}

TEST_F(QuickFileDialogsTest, PickersStartWhereTheLastPickWasMadeElseAtHome)
{
    ASSERT_TRUE(QDir().mkpath(home.filePath("Photos/2025")));
    struct Case
    {
        const char *label;
        bool folderPicker;
        QString remembered;
        QString shown;
    };
    // The folder Gone is never created, so the last case has to fall back to the home folder.
    const Case cases[] = {
        {"files, nothing remembered", false, QString(), home.path()},
        {"files, remembered", false, home.filePath("Photos"), home.filePath("Photos")},
        {"folder, remembered", true, home.filePath("Photos"), home.filePath("Photos")},
        {"folder, remembered folder gone", true, home.filePath("Gone"), home.path()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Set anew in each round, which keeps a case from inheriting the folder of the one before.
        appsettings::setPickerFolder(c.remembered);
        const QString listName = c.folderPicker ? "folderDialogListView" : "fileDialogListView";
        // Arguments, not captures: a coroutine's captures go with the lambda's temporary.
        auto pick = [](QuickFileDialogs &picker, bool folder) -> QCoro::Task<bool> {
            // Brings both pickers down to one bool, so a single outcome type serves: true for a
            // folder or at least one file, false after Cancel.
            if (folder)
                co_return (co_await picker.pickFolder(QStringLiteral("Choose"))).has_value();
            co_return !(co_await picker.openFiles(QStringLiteral("Choose"))).isEmpty();
        };
        std::shared_ptr<TaskOutcome<bool>> outcome = startTask(pick(dialogs, c.folderPicker));
        QQuickItem *list = driver.waitFor(listName);
        ASSERT_TRUE(list);
        // The folder shown is a property of the list's model, not of the list itself.
        const QObject *model = list->property("model").value<QObject *>();
        ASSERT_TRUE(model);
        EXPECT_EQ(model->property("folder").toUrl().toLocalFile(), c.shown);
        QQuickItem *cancel = button("Cancel");
        ASSERT_TRUE(cancel);
        click(cancel);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }, std::chrono::seconds(10)));
        EXPECT_FALSE(outcome->error);
        // A cancelled pick leaves the remembered folder as it was, even when it is gone and home
        // was shown in its place.
        EXPECT_EQ(appsettings::pickerFolder(), c.remembered);
    }
}

TEST_F(QuickFileDialogsTest, DialogThatCannotBeShownFailsInsteadOfWaiting)
{
    // Qt's QML modules without the folder list model, which Qt Quick's file dialogs need.
    QTemporaryDir imports;
    const QDir qtImports(QLibraryInfo::path(QLibraryInfo::QmlImportsPath));
    for (const QString &entry : qtImports.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The module Qt.labs.folderlistmodel lives under the top folder Qt, so linking all the
        // others hides it while the rest stays importable.
        if (entry != QLatin1String("Qt")) {
            ASSERT_TRUE(QFile::link(qtImports.filePath(entry), imports.filePath(entry)));
        }
    }
    QQmlEngine bareEngine;
    bareEngine.setImportPathList({imports.path()});
    // Types loaded once stay registered for the whole process, whatever the import path of a later
    // engine. If the probe compiles, the dialogs would load too and the failure could not be
    // provoked.
    QQmlComponent probe(&bareEngine);
    probe.setData("import Qt.labs.folderlistmodel\nFolderListModel {}\n", QUrl());
    if (!probe.isError())
        GTEST_SKIP() << "an earlier test in this process loaded the folder list model";
    QuickFileDialogs bareDialogs(bareEngine, &window);

    // Opening files is left out: there Qt 6.4 itself crashes when its dialog does not load.
    auto saved = startTask(bareDialogs.saveFile(QStringLiteral("Save"), QStringLiteral("a.txt")));
    auto folder = startTask(bareDialogs.pickFolder(QStringLiteral("Choose")));
    // A request that never ends shows up here as a timeout; one that ends has to carry an error,
    // checked next.
    EXPECT_TRUE(waitUntil([&] { return saved->done && folder->done; }, std::chrono::seconds(10)));
    EXPECT_TRUE(saved->error);
    EXPECT_TRUE(folder->error);
}

// chosenSavePath turns the dialog's URL into a local path, given the folder shown. A file URL and
// a bare absolute path are both taken. A typed absolute path arrives glued to the folder:
// "/home/u/Downloads" + "/" + "/tmp/x.txt" has to give "/tmp/x.txt". An empty URL, a relative name
// and a web address give an empty string.
TEST(ChosenSavePath, ReadsEveryFormADialogAnswersIn)
{
    struct Case
    {
        QUrl selectedFile;
        const char *expected;
    };
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/home/u/Downloads"));
    const Case cases[] = {
        {QUrl::fromLocalFile(QStringLiteral("/home/u/a #b.txt")), "/home/u/a #b.txt"},
        {QUrl(QStringLiteral("/home/u/Downloads/x.txt")), "/home/u/Downloads/x.txt"},
        {QUrl(QStringLiteral("/home/u/Downloads//tmp/x.txt")), "/tmp/x.txt"},
        {QUrl(), ""},
        {QUrl(QStringLiteral("x.txt")), ""},
        {QUrl(QStringLiteral("https://example.com/x.txt")), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selectedFile.toString().toStdString());
        EXPECT_EQ(chosenSavePath(c.selectedFile, folder).toStdString(), c.expected);
    }
}

} // namespace
