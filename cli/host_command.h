#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <variant>

struct HostOptions
{
    QStringList paths;
    std::chrono::minutes lifetime {60};
    bool passwordFromStdin = false;
};

// The words after "host": the options, or the reason they cannot be used.
std::variant<HostOptions, QString> parseHostArguments(const QStringList &arguments);

// What --help prints.
QString usageText();

// Publishes the share and serves it until it expires or the process is told to stop.
// Returns the process's exit code.
int runHost(const HostOptions &options);
