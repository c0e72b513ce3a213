#pragma once

#include <QString>
#include <QStringList>
#include <variant>

struct ReceiveOptions
{
    QString link;
    // Files or folders of the share to fetch; all when empty.
    QStringList relativePaths;
    QString outputFolder = QStringLiteral(".");
    bool passwordFromStdin = false;
    std::optional<QString> turn;
    // The most connections a guest uses; none: as many as help, on the guest's side.
    std::optional<int> lanes;
};

// The words after "receive": the options, or the reason they cannot be used.
std::variant<ReceiveOptions, QString> parseReceiveArguments(const QStringList &arguments);

// What --help prints about "receive".
QString receiveUsageText();

// Joins the share and fetches its files. Returns the exit status.
int runReceive(const ReceiveOptions &options);
