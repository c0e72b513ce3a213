#pragma once

#include "domain/share_selection.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class QSocketNotifier;

// Pieces the terminal commands share.

// One of the lifetimes the application offers, as the commands spell them (15m 30m 1h 6h 24h).
std::optional<std::chrono::minutes> parseLifetime(const QString &text);

// The value of an option written "--name VALUE" or "--name=VALUE" at arguments[index]; index
// moves past a separate value. Empty when the value is missing.
QString optionValue(const QStringList &arguments, qsizetype &index);

// Whether the argument is the option, alone or with "=VALUE".
bool isOption(const QString &argument, const char *name);

// One folder, or files: a single path that is not a file is taken as the folder; otherwise the
// reason the paths cannot be shared together.
std::variant<ShareSelection, QString> selectionFor(const QStringList &paths);

// The password for --password-stdin: the first line of standard input, not echoed when typed
// at a terminal. None, after saying why, when the line is empty.
std::optional<QString> readPasswordOption();

// Why "--password VALUE" is refused.
QString passwordOnCommandLine();

// "tavilo-share: " and the text on standard error.
void printError(const QString &text);

// SIGINT and SIGTERM as a Qt signal on the main thread. While an instance lives the process
// does not end on them.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    StopSignals();
    ~StopSignals() override;
    // False when the handlers could not be installed.
    bool isWatching() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void stopRequested();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
