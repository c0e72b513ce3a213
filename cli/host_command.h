#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

struct HostOptions
{
    QStringList paths;
    std::chrono::minutes lifetime {60};
    bool passwordFromStdin = false;
    // The one IPv4 address to listen on; every interface when none.
    std::optional<QString> bindAddress;
    // The port to listen on; 0 lets the system pick a free one.
    std::uint16_t port = 0;
};

// The words after "host": the options, or the reason they cannot be used.
std::variant<HostOptions, QString> parseHostArguments(const QStringList &arguments);

// What --help prints.
QString usageText();

// Publishes the share and serves it until it expires or the process is told to stop.
// Returns the process's exit code.
int runHost(const HostOptions &options);
