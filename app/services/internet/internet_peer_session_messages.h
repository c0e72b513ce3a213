#pragma once

#include <QJsonValue>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

// Texts of the transfer protocol that both sides of a peer session use.
namespace PeerMessages {

inline constexpr auto readyText = "taviloshare-ready-v1";

// File bytes in one full frame; with its header a frame stays below the channel's 64 KiB.
inline constexpr qsizetype framePayloadBytes = 61440;

// Flow control, for frames and file-list pages alike: sending waits in short steps while the
// channel holds more than this.
inline constexpr quint64 bufferedAmountLimit = 8388608;
inline constexpr std::chrono::milliseconds bufferedAmountPoll {4};

// Liveness: each side sends a heartbeat this often, and a peer that has sent one is lost
// after the limit without any message.
inline constexpr std::chrono::milliseconds heartbeatInterval {1000};
inline constexpr std::chrono::milliseconds silenceLimit {4000};

// The greeting's texts, at most.
inline constexpr qsizetype greetingTextLength = 64;

// The system's words a "fileError" carries, and a guest shows, at most.
inline constexpr qsizetype failureDetailLength = 200;

// The refusal when the data channel is absent or not open.
QString notReady();

// A control message whose keys keep the given order ("type" first), which QJsonObject would
// sort.
QString controlMessage(
    const QString &type, std::initializer_list<std::pair<const char *, QJsonValue>> fields = {});

// A JSON number that is a whole, non-negative integer.
std::optional<qint64> jsonInteger(const QJsonValue &value);

} // namespace PeerMessages
