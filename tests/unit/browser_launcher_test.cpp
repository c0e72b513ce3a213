/*
 * Checks how the system launcher turns the behaviour of an opener program into an answer: nothing
 * if the browser started, otherwise a text that says why not. Each case puts a shell script named
 * xdg-open in front of the real one on PATH, so no real browser is involved. PATH belongs to the
 * whole process, and the OpenerOnPath object restores it at the end of the case.
 */
#include "platform/browser/browser_launcher.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The system's opener replaced by a script on PATH that behaves as the case says.
class OpenerOnPath
{
public:
    explicit OpenerOnPath(const QByteArray &body)
        : m_oldPath(qgetenv("PATH"))
    {
        QFile script(m_folder.filePath("xdg-open"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body + "\n");
        // The script must be closed before it runs: Linux refuses to execute a file that is open
        // for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_folder.path()) + ":" + m_oldPath);
    }
    ~OpenerOnPath() { qputenv("PATH", m_oldPath); }

private:
    QTemporaryDir m_folder;
    QByteArray m_oldPath;
};

TEST(SystemBrowserLauncher, ReportsWhyABrowserDidNotStart)
{
    struct Case
    {
        const char *name;
        QByteArray opener;
        // How long a running opener is watched before it counts as started. The cases that exit
        // answer sooner than their 20 s.
        std::chrono::milliseconds verdict;
        std::optional<QString> failure;
    };
    // Of the two lines on stderr only the logged error is reported, without its bracketed prefix.
    const Case cases[] = {
        {"opened", "exit 0", 20s, std::nullopt},
        {"refused with a logged reason",
            "echo 'starting' >&2\n"
            "echo '[1:2:ERROR:zygote_host_impl_linux.cc(100)] Running as root without "
            "--no-sandbox is not supported.' >&2\nexit 1",
            20s, QString("Running as root without --no-sandbox is not supported.")},
        {"refused silently", "exit 4", 20s, QString("The browser stopped with exit code 4.")},
        // A browser that keeps running is a browser that started.
        {"still running", "exec sleep 30", 300ms, std::nullopt},
    };
    for (const Case &c : cases) {
        OpenerOnPath opener(c.opener);
        SystemBrowserLauncher launcher(c.verdict);
        EXPECT_EQ(QCoro::waitFor(launcher.open(QUrl("http://127.0.0.1:1/s/x"))), c.failure)
            << c.name;
    }
}

} // namespace
