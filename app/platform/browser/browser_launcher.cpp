#include "platform/browser/browser_launcher.h"

#ifdef Q_OS_LINUX
#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QProcess>
#else
#include <QDesktopServices>
#endif

namespace {

#ifdef Q_OS_LINUX
// Enough of the opener's last words to say why, not a page of them.
constexpr qsizetype mostReasonChars = 300;

// The last line a failed opener wrote, without a logger's "[…]" prefix.
QString reasonFrom(const QByteArray &errors, int exitCode)
{
    const QList<QByteArray> lines = errors.trimmed().split('\n');
    QString last = QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last()).trimmed();
    if (last.startsWith(QLatin1Char('[')) && last.contains(QLatin1String("] ")))
        last = last.mid(last.indexOf(QLatin1String("] ")) + 2);
    if (last.isEmpty())
        return QStringLiteral("The browser stopped with exit code %1.").arg(exitCode);
    return last.left(mostReasonChars);
}
#endif

} // namespace

SystemBrowserLauncher::SystemBrowserLauncher(std::chrono::milliseconds verdictTime)
    : m_verdictTime(verdictTime)
{
}

QCoro::Task<std::optional<QString>> SystemBrowserLauncher::open(QUrl url)
{
#ifdef Q_OS_LINUX
    // Owned by the application, not this call: a browser still running when the answer is
    // taken goes on, and the opener goes away once it ends.
    auto *opener = new QProcess(QCoreApplication::instance());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    if (opener->state() == QProcess::NotRunning) {
        const QString reason = opener->errorString();
        opener->deleteLater();
        co_return QStringLiteral("xdg-open could not be started: ") + reason;
    }
    const auto ended = co_await qCoro(opener, &QProcess::finished, m_verdictTime);
    if (!ended) {
        // Connected only now: QCoro answers a signal from the event loop, after a deletion
        // the same signal asked for.
        QObject::connect(opener, &QProcess::finished, opener, &QObject::deleteLater);
        co_return std::nullopt;
    }
    opener->deleteLater();
    const auto [exitCode, exitStatus] = *ended;
    if (exitStatus == QProcess::NormalExit && exitCode == 0)
        co_return std::nullopt;
    co_return reasonFrom(opener->readAllStandardError(), exitCode);
#else
    if (QDesktopServices::openUrl(url))
        co_return std::nullopt;
    co_return QStringLiteral("The system could not open the link.");
#endif
}
