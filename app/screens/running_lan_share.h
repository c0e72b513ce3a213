#pragma once

#include "domain/share_session.h"

#include <QDateTime>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <memory>

class LanShareServer;

// A started LAN share handed from the host setup screen to the host session screen. Whoever
// holds it owns the server: destroying it stops the server without waiting.
class RunningLanShare : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the host setup screen.")

public:
    RunningLanShare(
        ShareSession session, std::shared_ptr<LanShareServer> server, QObject *parent = nullptr);
    ~RunningLanShare() override;

    const ShareSession &session() const { return m_session; }
    const std::shared_ptr<LanShareServer> &server() const { return m_server; }

private:
    ShareSession m_session;
    std::shared_ptr<LanShareServer> m_server;
};

// Stops a server without waiting; the stop keeps the server alive until it has finished.
void stopDetached(std::shared_ptr<LanShareServer> server);
