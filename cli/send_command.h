#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <variant>

struct SendOptions
{
    QStringList paths;
    std::chrono::minutes lifetime {60};
    bool passwordFromStdin = false;
    std::optional<QString> turn;
    // The most connections a guest uses; none: as many as help, on the guest's side.
    std::optional<int> lanes;
};

// The words after "send": the options, or the reason they cannot be used.
std::variant<SendOptions, QString> parseSendArguments(const QStringList &arguments);

// What --help prints about "send".
QString sendUsageText();

// Hosts an Internet share until it expires or the process is told to stop. Returns the exit
// status.
int runSend(const SendOptions &options);
