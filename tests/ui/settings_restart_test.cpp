#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// The program's start, its steps and its exit on a loaded machine (each step has its own bound
// in the driver); two runs fit in the test's 300 s.
constexpr int runTimeoutMs = 140000;

struct ProgramRun
{
    int exitCode = -1;
    bool finished = false;
    // What the driver's "print" steps read, by "name.property".
    std::map<std::string, std::string> printed;
    QString errors;
};

// The real program, in a home and settings folder of the test's own, driven through its window by
// the steps given, one a line.
class ProgramRuns : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(home()));
    }

    QString home() const { return root.filePath("home"); }
    QString settingsFile() const { return root.filePath("config/Tavilo Share/Tavilo Share.conf"); }

    ProgramRun run(const QString &name, const QStringList &steps)
    {
        QFile script(root.filePath(name + ".steps"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(steps.join(u'\n').toUtf8());
        script.close();

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home());
        environment.insert("XDG_CONFIG_HOME", root.filePath("config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_PLUGIN_PATH", TAVILO_UI_DRIVER_PLUGIN_PATH);
        environment.insert("QT_QPA_GENERIC_PLUGINS", "tavilouidriver");
        environment.insert("TAVILO_UI_DRIVER_SCRIPT", script.fileName());
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(root.path());
        program.start(TAVILO_APP_PROGRAM, {});
        ProgramRun result;
        if (!program.waitForStarted()) {
            result.errors = program.errorString();
            return result;
        }
        result.finished = program.waitForFinished(runTimeoutMs);
        if (!result.finished) {
            program.kill();
            program.waitForFinished();
        }
        result.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        for (const QString &line : QString::fromUtf8(program.readAllStandardOutput()).split(u'\n'))
            if (line.contains(u'='))
                result.printed[line.section(u'=', 0, 0).toStdString()]
                    = line.section(u'=', 1).toStdString();
        result.errors = QString::fromUtf8(program.readAllStandardError());
        return result;
    }

    QTemporaryDir root;
};

// The way from the landing screen to the LAN share's setup, where the lifetime and the folder
// are chosen.
const QStringList toHostSetup {
    "click hostButton", "wait modeSelectionScreen", "click lanModeButton", "wait hostSetupScreen"};

TEST_F(ProgramRuns, DarkModeLifetimeAndPickerFolderChosenInOneRunAreThereInTheNext)
{
    ASSERT_TRUE(QDir().mkpath(home() + "/Photos/Trip"));
    const QString photos = QUrl::fromLocalFile(home() + "/Photos").toString();
    const std::string lightPage = "#ffffff";
    const std::string darkPage = "#071a3d";

    ProgramRun first = run("first",
        QStringList {"wait landingScreen", "print window color", "click menuButton",
            "waitProperty appMenu opened true", "click darkModeToggle",
            "waitProperty window color " + QString::fromStdString(darkPage), "key Escape",
            "waitProperty appMenu visible false"}
            + toHostSetup
            + QStringList {"print lifetimeBox currentText", "click lifetimeBox",
                "clickWhere modelData 6 hours", "waitProperty lifetimeBox currentText 6 hours",
                "click chooseFolderEntry", "wait folderDialogListView",
                "print folderDialogListView model.folder", "doubleClickWhere fileName Photos",
                "waitProperty folderDialogListView model.folder " + photos,
                "clickWhere fileName Trip", "clickWhere text Open", "wait selectionEntry",
                "close"});
    ASSERT_TRUE(first.finished) << first.errors.toStdString();
    ASSERT_EQ(first.exitCode, 0) << first.errors.toStdString();
    // What a first start shows, so that the second run's values are the choices, not defaults.
    EXPECT_EQ(first.printed["window.color"], lightPage);
    EXPECT_EQ(first.printed["lifetimeBox.currentText"], "1 hour");
    EXPECT_EQ(first.printed["folderDialogListView.model.folder"],
        QUrl::fromLocalFile(home()).toString().toStdString());
    EXPECT_TRUE(QFileInfo::exists(settingsFile())) << "not in the platform's usual place";

    ProgramRun second = run("second",
        QStringList {"wait landingScreen",
            "waitProperty window color " + QString::fromStdString(darkPage), "print window color",
            "click menuButton", "waitProperty appMenu opened true", "print darkModeToggle checked",
            "key Escape", "waitProperty appMenu visible false"}
            + toHostSetup
            + QStringList {"print lifetimeBox currentText", "click chooseFolderEntry",
                "wait folderDialogListView", "print folderDialogListView model.folder",
                "clickWhere text Cancel", "waitGone folderDialogListView", "close"});
    ASSERT_TRUE(second.finished) << second.errors.toStdString();
    ASSERT_EQ(second.exitCode, 0) << second.errors.toStdString();
    EXPECT_EQ(second.printed["window.color"], darkPage);
    EXPECT_EQ(second.printed["darkModeToggle.checked"], "true");
    EXPECT_EQ(second.printed["lifetimeBox.currentText"], "6 hours");
    // The folder was picked inside Photos, so the next pick starts there, beside it.
    EXPECT_EQ(second.printed["folderDialogListView.model.folder"], photos.toStdString());
}

} // namespace
