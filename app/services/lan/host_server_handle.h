#pragma once

#include "domain/share_session.h"

#include <QObject>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

// A running LAN share, as the screens and the command line see it. Its owner stops it; the
// screens share ownership of it (hence shared_from_this), the command line owns it alone.
// Destroying it stops the server too, without waiting for the stop to be reported.
class HostServerHandle : public QObject, public std::enable_shared_from_this<HostServerHandle>
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The published session; its share URL is this server's.
    virtual const ShareSession &session() const = 0;

    // The LAN share URL: http://<LAN address>:<port>/s/<session id>.
    QUrl url() const { return session().shareUrl(); }

    // Unlock attempts refused so far: wrong passwords, and attempts from an address locked out
    // after too many of them.
    virtual int refusedLoginAttempts() const = 0;

    // Closes the port and drops every open connection; later requests cannot start.
    // Completes on this object's thread once that is done. Any number of calls may overlap.
    virtual QCoro::Task<> stop() = 0;

signals:
    // The server has closed, because the host stopped it or the session expired.
    void stopped();
    void refusedLoginAttemptsChanged();
};

// Stops a shared server without waiting; the stop keeps the server alive until it has finished.
void stopDetached(std::shared_ptr<HostServerHandle> server);
