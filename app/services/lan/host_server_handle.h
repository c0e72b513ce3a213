#pragma once

#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

// A running LAN share as the screens see it.
class HostServerHandle : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The LAN share URL: http://<LAN address>:<port>/s/<session id>.
    virtual QUrl url() const = 0;

    // Closes the port and drops every open connection; later requests cannot start.
    // Completes on this object's thread once that is done. Any number of calls may overlap.
    virtual QCoro::Task<> stop() = 0;

signals:
    // The server has closed, because the host stopped it or the session expired.
    void stopped();
};
