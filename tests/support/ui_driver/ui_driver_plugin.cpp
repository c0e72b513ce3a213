// Drives the real program's window from inside its own process, for tests that start the
// program itself: loaded by Qt as a generic plugin (QT_QPA_GENERIC_PLUGINS=tavilouidriver with
// QT_PLUGIN_PATH naming this plugin's folder), it runs the steps of the file named by
// TAVILO_UI_DRIVER_SCRIPT, one a line, pressing controls by objectName as a user would:
//   wait NAME                    a visible item of that name exists
//   waitGone NAME                no visible item of that name exists
//   waitProperty NAME PROP TEXT  the property (a dotted path) reads as TEXT
//   click NAME                   a click on the item's centre, once no screen is moving
//   clickWhere PROP TEXT         a click on the visible button whose property reads as TEXT
//   doubleClickWhere PROP TEXT   the same with a double click
//   key NAME                     a key press (Escape, Return, Tab)
//   print NAME PROP              prints "NAME.PROP=TEXT" on standard output
//   close                        closes the window as a window manager does
// NAME "window" is the window itself. A step that cannot be done within stepTimeout ends the
// program with failureExitCode and says which step on standard error.
#include "support/quick_object_finder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtGui/qgenericplugin.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Generous: the program may start slowly on a loaded machine.
constexpr auto stepTimeout = 60s;
constexpr auto pollInterval = 20ms;
// Clicks spaced like a user's are never taken for a double click.
constexpr int clickHoldMs = 20;
constexpr int failureExitCode = 70;

struct Step
{
    QString command;
    QStringList arguments;
    QString line;
};

// Each command's number of arguments; the last one takes the rest of the line.
const QHash<QString, qsizetype> &commandArguments()
{
    static const QHash<QString, qsizetype> counts {{"wait", 1}, {"waitGone", 1},
        {"waitProperty", 3}, {"click", 1}, {"clickWhere", 2}, {"doubleClickWhere", 2}, {"key", 1},
        {"print", 2}, {"close", 0}};
    return counts;
}

std::optional<Step> parseStep(const QString &line)
{
    QStringList parts = line.split(u' ');
    Step step {parts.takeFirst(), {}, line};
    const auto count = commandArguments().find(step.command);
    if (count == commandArguments().end() || parts.size() < *count)
        return std::nullopt;
    if (*count > 0)
        parts = parts.mid(0, *count - 1) << parts.mid(*count - 1).join(u' ');
    if (parts.size() != *count)
        return std::nullopt;
    step.arguments = parts;
    return step;
}

// Ends the program once its event loop runs: the plugin is created before it does.
void failAtStart(const QString &reason)
{
    std::fprintf(stderr, "ui driver: %s\n", qPrintable(reason));
    QTimer::singleShot(0, [] { QCoreApplication::exit(failureExitCode); });
}

QVariant readPath(QObject *object, const QString &path)
{
    QVariant value;
    for (const QString &name : path.split(u'.')) {
        if (!object)
            return {};
        value = object->property(name.toUtf8().constData());
        object = value.value<QObject *>();
    }
    return value;
}

QString textOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QUrl>())
        return value.toUrl().toString();
    return value.toString();
}

class UiDriver : public QObject
{
public:
    explicit UiDriver(QList<Step> steps)
        : m_steps(std::move(steps))
    {
        m_poll.setInterval(pollInterval);
        connect(&m_poll, &QTimer::timeout, this, &UiDriver::tick);
        m_poll.start();
        m_clock.start();
    }

private:
    void tick()
    {
        // A click may spin the event loop; the next step waits for it to come back.
        if (m_inStep || m_next >= m_steps.size())
            return;
        if (!m_window)
            m_window = findWindow();
        m_inStep = true;
        const bool done = m_window && attempt(m_steps.at(m_next));
        m_inStep = false;
        if (done) {
            ++m_next;
            m_clock.restart();
        } else if (std::chrono::milliseconds(m_clock.elapsed()) > stepTimeout) {
            std::fprintf(stderr, "ui driver: step %lld (%s) was not done within %lld s\n",
                static_cast<long long>(m_next + 1), qPrintable(m_steps.at(m_next).line),
                static_cast<long long>(std::chrono::seconds(stepTimeout).count()));
            m_poll.stop();
            QCoreApplication::exit(failureExitCode);
        }
    }

    static QQuickWindow *findWindow()
    {
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && quick->isExposed())
                return quick;
        }
        return nullptr;
    }

    // The first visible item below the window that matches; popups and dialogs included, as
    // they are items of the window's overlay.
    QQuickItem *findItem(const std::function<bool(QQuickItem *)> &matches) const
    {
        QQuickItem *root = m_window->contentItem();
        return findVisibleQuickItem(root->parentItem() ? root->parentItem() : root, matches);
    }

    QObject *named(const QString &name) const
    {
        if (name == QLatin1String("window"))
            return m_window;
        if (QQuickItem *item = findItem([&](QQuickItem *i) { return i->objectName() == name; }))
            return item;
        // Popups are objects beside the items they show; a hidden item is not there for a user.
        QObject *object = findQuickObject(m_window, name);
        return qobject_cast<QQuickItem *>(object) ? nullptr : object;
    }

    QQuickItem *buttonWhere(const QString &property, const QString &text) const
    {
        return findItem([&](QQuickItem *item) {
            return item->inherits("QQuickAbstractButton") && item->isEnabled()
                && textOf(readPath(item, property)) == text;
        });
    }

    bool screensAtRest() const
    {
        QQmlExpression expression(qmlContext(m_window), m_window, QStringLiteral("navigator.busy"));
        return !expression.evaluate().toBool();
    }

    bool press(QQuickItem *item, bool twice)
    {
        if (!item || !screensAtRest())
            return false;
        // A popup or dialog still sliding in would take the press at its final place too late:
        // the item must stand still for one poll first.
        const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (std::exchange(m_lastTarget, item) != item || std::exchange(m_lastPlace, place) != place)
            return false;
        const QPoint centre = place.center().toPoint();
        QTest::mouseMove(m_window, centre);
        if (twice)
            QTest::mouseDClick(m_window, Qt::LeftButton, {}, centre, clickHoldMs);
        else
            QTest::mouseClick(m_window, Qt::LeftButton, {}, centre, clickHoldMs);
        return true;
    }

    bool attempt(const Step &step)
    {
        const QStringList &a = step.arguments;
        const QString &command = step.command;
        if (command == QLatin1String("wait"))
            return named(a[0]) != nullptr;
        if (command == QLatin1String("waitGone"))
            return !findItem([&](QQuickItem *i) { return i->objectName() == a[0]; });
        if (command == QLatin1String("waitProperty")) {
            QObject *object = named(a[0]);
            return object && textOf(readPath(object, a[1])) == a[2];
        }
        if (command == QLatin1String("click"))
            return press(qobject_cast<QQuickItem *>(named(a[0])), false);
        if (command == QLatin1String("clickWhere"))
            return press(buttonWhere(a[0], a[1]), false);
        if (command == QLatin1String("doubleClickWhere"))
            return press(buttonWhere(a[0], a[1]), true);
        if (command == QLatin1String("key")) {
            static const QHash<QString, Qt::Key> keys {
                {"Escape", Qt::Key_Escape}, {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab}};
            QTest::keyClick(m_window, keys.value(a[0], Qt::Key_unknown));
            return true;
        }
        if (command == QLatin1String("print")) {
            QObject *object = named(a[0]);
            if (!object)
                return false;
            std::printf("%s.%s=%s\n", qPrintable(a[0]), qPrintable(a[1]),
                qPrintable(textOf(readPath(object, a[1]))));
            std::fflush(stdout);
            return true;
        }
        m_window->close();
        return true;
    }

    QList<Step> m_steps;
    qsizetype m_next = 0;
    bool m_inStep = false;
    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_lastTarget;
    QRectF m_lastPlace;
    QTimer m_poll;
    QElapsedTimer m_clock;
};

} // namespace

class UiDriverPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "ui_driver.json")

public:
    QObject *create(const QString &, const QString &) override
    {
        QFile script(qEnvironmentVariable("TAVILO_UI_DRIVER_SCRIPT"));
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text)) {
            failAtStart(QStringLiteral("cannot read the script ") + script.fileName());
            return nullptr;
        }
        QList<Step> steps;
        for (const QString &line : QString::fromUtf8(script.readAll()).split(u'\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const std::optional<Step> step = parseStep(line.trimmed());
            if (!step) {
                failAtStart(QStringLiteral("malformed step: ") + line);
                return nullptr;
            }
            steps.append(*step);
        }
        return new UiDriver(std::move(steps));
    }
};

#include "ui_driver_plugin.moc"
