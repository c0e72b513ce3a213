/*
 * Runs the command-line program as a separate process and checks what its user meets: printed
 * text, exit codes and the replies curl gets. Short runs go through runCli, which collects the
 * output after the exit. Tests of a live share start their own QProcess, read the URL from the
 * first line printed and end the program with a signal. They need curl, and the QR check needs
 * zbarimg.
 */
#include "support/fanotify_hold.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

constexpr int processTimeoutMsecs = 30'000;

// An exit code of -1 marks a run without a normal exit: it failed to start, crashed or timed out.
// This is why the refusal cases ask for a code above zero and not just a nonzero one.
struct CliRun
{
    int exitCode = -1;
    QString out, err;
};

CliRun runCli(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(TAVILO_SHARE_PROGRAM, arguments);
    process.write(input);
    // Gives the program the end of its input once the queued bytes are written, so reading a
    // password cannot wait for more.
    process.closeWriteChannel();
    CliRun run;
    if (!process.waitForFinished(processTimeoutMsecs)) {
        process.kill();
        // Waits for the killed process to be gone before its QProcess is destroyed; the result
        // keeps its -1 and empty output.
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Returns the HTTP status, or curl's own exit code negated when the transfer fails: 200 for a
// served page, -7 when no connection can be made. The body goes to /dev/null so that standard
// output holds only the status written by -w.
int curlStatus(const QString &url, const QStringList &options = {})
{
    QProcess curl;
    curl.start("curl",
        QStringList {"-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"} + options
            + QStringList {url});
    curl.waitForFinished(processTimeoutMsecs);
    return curl.exitCode() == 0 ? curl.readAllStandardOutput().toInt() : -curl.exitCode();
}

// Turns the drawn code back into an image and reads it with zbarimg, a decoder no one here
// wrote.
QString decodeTerminalQr(const QStringList &lines, const QString &directory)
{
    constexpr int pixelsPerModule = 4;
    // Each character covers two modules, one above the other: 19 lines of 37 characters make 37 by
    // 38 modules, or 148 by 152 pixels. The first line sets the width, so a longer line would
    // spill into the next pixel row.
    const int columns = int(lines.value(0).size());
    const int rows = int(lines.size()) * 2;
    QByteArray pixels(qsizetype(columns) * rows * pixelsPerModule * pixelsPerModule, char(255));
    const int stride = columns * pixelsPerModule;
    for (int line = 0; line < lines.size(); ++line) {
        for (int column = 0; column < lines[line].size(); ++column) {
            const QChar c = lines[line][column];
            // The full block U+2588 darkens both halves, U+2580 the upper and U+2584 the lower.
            // Other characters, such as a space, leave the white that the buffer was filled with.
            const bool top = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
            for (int half = 0; half < 2; ++half) {
                if (!(half == 0 ? top : bottom))
                    continue;
                for (int y = 0; y < pixelsPerModule; ++y) {
                    const int row = (line * 2 + half) * pixelsPerModule + y;
                    for (int x = 0; x < pixelsPerModule; ++x)
                        pixels[qsizetype(row) * stride + column * pixelsPerModule + x] = 0;
                }
            }
        }
    }
    const QString path = QDir(directory).filePath("code.pgm");
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly))
        return {};
    // The header of a binary PGM image: width, height and the value of white. The pixels follow as
    // one byte each, row by row without padding, which is how the buffer is laid out.
    image.write(
        QStringLiteral("P5\n%1 %2\n255\n").arg(stride).arg(rows * pixelsPerModule).toLatin1());
    image.write(pixels);
    image.close();
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", path});
    zbar.waitForFinished(processTimeoutMsecs);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(CliHost, HelpDocumentsTheCommandAndItsOptions)
{
    const CliRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *word : {"tavilo-share host", "--lifetime", "15m|30m|1h|6h|24h", "--bind",
             "--port", "--password-stdin", "Ctrl-C", "SIGTERM"})
        EXPECT_TRUE(help.out.contains(word)) << word;
    EXPECT_NE(runCli({}).exitCode, 0);
    EXPECT_NE(runCli({"serve", "."}).exitCode, 0);
}

TEST(CliHost, RefusalsPrintTheReasonAndFail)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QDir dir(tmp.path());
    QFile file(dir.filePath("a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case
    {
        QStringList arguments;
        QByteArray input;
        QString error;
    };
    // Only a.txt exists; gone, x.txt and y.txt are never created and so reach the errors for
    // missing paths. The IPv4 address that cannot be listened on comes from a block reserved for
    // documentation, so no local interface should have it. The port cases try a value below the
    // range, one above it and one that is not a number.
    const Case cases[] = {
        {{"host", dir.filePath("gone")}, "",
            "FileSystemException: The selected folder is no longer available., path = '"
                + dir.filePath("gone") + "'"},
        {{"host", dir.filePath("x.txt"), dir.filePath("y.txt")}, "",
            "FileSystemException: The selected files are no longer available."},
        {{"host", "--lifetime", "2h", tmp.path()}, "", "--lifetime takes one of"},
        {{"host", "--password=secret", tmp.path()}, "", "--password-stdin"},
        {{"host", tmp.path(), dir.filePath("a.txt")}, "", "one folder on its own"},
        {{"host", "--password-stdin", tmp.path()}, "\n", "No password was given"},
        {{"host"}, "", "Name a folder"},
        {{"host", "--bind", "::1", tmp.path()}, "", "--bind takes an IPv4 address"},
        {{"host", "--bind", "203.0.113.77", tmp.path()}, "", "Cannot listen on 203.0.113.77"},
        {{"host", "--port", "0", tmp.path()}, "", "--port takes a port number from 1 to 65535."},
        {{"host", "--port=70000", tmp.path()}, "", "--port takes a port number"},
        {{"host", "--port", "http", tmp.path()}, "", "--port takes a port number"},
    };
    for (const Case &c : cases) {
        const CliRun run = runCli(c.arguments, c.input);
        EXPECT_GT(run.exitCode, 0) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
        // A successful run prints its URL on standard output, so a refused one must leave it
        // empty.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
}

TEST(CliHost, HostsWithAPasswordUntilStoppedByASignal)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QFile file(QDir(tmp.path()).filePath("notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();

    for (const int signal : {SIGTERM, SIGINT}) {
        QProcess process;
        process.start(TAVILO_SHARE_PROGRAM,
            {"host", "--password-stdin", "--lifetime", "15m", "--bind", "127.0.0.1",
                QDir(tmp.path()).filePath("notes.txt")});
        process.write("open sesame\n");
        process.closeWriteChannel();

        // The URL, the code's lines, then the "Sharing ..." line (and the time left after it).
        QStringList lines;
        const auto sharingLine = [&] {
            return std::find_if(lines.begin(), lines.end(),
                [](const QString &line) { return line.startsWith("Sharing "); });
        };
        while (sharingLine() == lines.end()) {
            // Buffered lines are checked first because waitForReadyRead reports only new data. It
            // may also return with part of a line, in which case the loop comes back here.
            ASSERT_TRUE(process.canReadLine() || process.waitForReadyRead(processTimeoutMsecs))
                << process.readAllStandardError().constData();
            // Takes all complete lines at hand, each without its newline.
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).chopped(1));
        }
        // Whatever arrived in the same batch after the "Sharing" line is dropped, so that line is
        // the last and only the code lies between it and the URL.
        lines.erase(sharingLine() + 1, lines.end());
        const QString url = lines.first();
        const QRegularExpressionMatch match
            = QRegularExpression("^http://127\\.0\\.0\\.1:([0-9]+)(/s/[A-Za-z0-9_-]{43})$")
                  .match(url);
        ASSERT_TRUE(match.hasMatch()) << url.toStdString();
        // With 21 lines, mid(1, 19) skips the URL at 0 and the "Sharing" line at 20.
        const QStringList code = lines.mid(1, lines.size() - 2);
        EXPECT_EQ(decodeTerminalQr(code, tmp.path()), url);
        EXPECT_TRUE(lines.last().contains("notes.txt (password protected)"));

        const QString local = "http://127.0.0.1:" + match.captured(1) + match.captured(2);
        EXPECT_EQ(curlStatus(local), 200);
        // curl is not told to follow redirects, so the 303 itself is seen. In form encoding the
        // plus stands for the space in the password.
        EXPECT_EQ(curlStatus(local + "/login", {"--data", "password=open+sesame"}), 303);
        // This one wrong password is what the count of 1 below refers to.
        EXPECT_EQ(curlStatus(local + "/login", {"--data", "password=open"}), 401);
        QByteArray printed;
        QElapsedTimer waited;
        waited.start();
        // The message may come later than the 401 and in pieces, so output is gathered until the
        // whole line is there. A wait of one second that brings nothing only starts another round,
        // up to the overall limit.
        while (!printed.contains("Wrong passwords refused: 1\n")
            && waited.elapsed() < processTimeoutMsecs) {
            process.waitForReadyRead(1000);
            printed += process.readAllStandardOutput();
        }
        EXPECT_TRUE(printed.contains("Wrong passwords refused: 1\n")) << printed.constData();

        ::kill(pid_t(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(processTimeoutMsecs));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(process.readAllStandardOutput().contains("Sharing stopped."));
        EXPECT_EQ(curlStatus(local), -7) << "the port should be closed";
    }
}

TEST(CliHost, ListensOnTheChosenPortOrRefusesOneInUse)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Listening on port 0 lets the system pick a free port, which stays taken until close() below.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());

    const CliRun refused = runCli({"host", "--bind", "127.0.0.1", "--port", port, tmp.path()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("Port " + port + " is already in use"))
        << refused.err.toStdString();
    EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();

    taken.close();
    QProcess process;
    // Uses the --port=N form, where the refused run passed the number as a separate argument.
    process.start(
        TAVILO_SHARE_PROGRAM, {"host", "--bind", "127.0.0.1", "--port=" + port, tmp.path()});
    ASSERT_TRUE(process.waitForReadyRead(processTimeoutMsecs))
        << process.readAllStandardError().constData();
    while (!process.canReadLine())
        ASSERT_TRUE(process.waitForReadyRead(processTimeoutMsecs));
    const QString url = QString::fromUtf8(process.readLine()).trimmed();
    EXPECT_TRUE(url.startsWith("http://127.0.0.1:" + port + "/s/")) << url.toStdString();
    EXPECT_EQ(curlStatus(url), 200);
    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(processTimeoutMsecs));
    EXPECT_EQ(process.exitCode(), 0);
}

// A read of the share that hangs (an on-access scanner, a dead network mount) must not hold up
// stopping: SIGTERM ends the program at once while the hold is still on.
TEST(CliHost, StopsAtOnceWhileADownloadWaitsOnTheFileSystem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify permission holds need root; skipped as user " << ::geteuid();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = QDir(tmp.path()).filePath("held.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1 << 20, 'h'));
    file.close();
    // FAN_ACCESS_PERM asks for permission on reads and not on opening, so the program can open the
    // file and then blocks while reading it.
    FanotifyHold hold(path.toStdString(), FAN_ACCESS_PERM);
    ASSERT_TRUE(hold.valid());

    QProcess process;
    process.start(TAVILO_SHARE_PROGRAM, {"host", "--bind", "127.0.0.1", tmp.path()});
    while (!process.canReadLine())
        ASSERT_TRUE(process.waitForReadyRead(processTimeoutMsecs));
    const QString url = QString::fromUtf8(process.readLine()).trimmed();
    QProcess curl;
    // The 60 seconds exceed the 30 allowed for the hold to show, so curl does not give up before
    // the signal is sent.
    curl.start(
        "curl", {"-s", "--max-time", "60", "-o", "/dev/null", url + "/download?path=held.bin"});
    // The signal must wait until a read is really held; sent earlier, it would only test stopping
    // an idle share.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold.heldCount() > 0; }, processTimeoutMsecs));

    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(processTimeoutMsecs));
    const qint64 took = stopping.elapsed();
    std::printf("tavilo-share host ended %lld ms after SIGTERM with the read held\n",
        static_cast<long long>(took));
    // Far below the hold, which lasts until the end of the test.
    EXPECT_LT(took, 3000);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(process.readAllStandardOutput().contains("Sharing stopped."));
    hold.release();
    curl.waitForFinished(processTimeoutMsecs);
}

} // namespace
