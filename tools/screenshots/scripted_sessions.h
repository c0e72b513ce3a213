#pragma once

#include <QObject>
#include <QString>

// Internet sessions for the screenshots whose other side is played here, over in-memory
// channels: each state of the Internet session screen can be reached without a backend.
namespace scripted {

// The host's session, waiting for a guest, or connected when connected is set.
QObject *hostSession(bool connected);
// The guest's session: connecting, or connected with the host's file list when withFiles.
QObject *guestSession(bool connected, bool withFiles);

// The host's side speaking to the last guest session made.
void startSending(const QString &id, qint64 size, qint64 sentBytes);
void endFile(const QString &id);
void closeSession();

} // namespace scripted
