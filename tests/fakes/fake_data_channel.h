#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QCoro/QCoroTimer>
#include <QList>
#include <QPointer>
#include <stdexcept>

// An in-memory data channel. Everything sent is recorded; when linked to a peer, it is also
// delivered to the peer asynchronously and in order, as a real channel would.
class FakeDataChannel : public DataChannel
{
public:
    struct Sent
    {
        bool text = false;
        QByteArray bytes;
    };

    QList<Sent> sent;
    quint64 buffered = 0;
    int bufferedQueries = 0;
    // Texts the stack refuses from now on, as it does a message over its limit.
    bool refuseTexts = false;
    int closeCalls = 0;

    static void link(FakeDataChannel &a, FakeDataChannel &b)
    {
        a.m_peer = &b;
        b.m_peer = &a;
    }

    QString label() const override { return QStringLiteral("taviloshare-control-v1"); }
    DataChannelState state() const override { return m_state; }

    void setState(DataChannelState state)
    {
        m_state = state;
        Q_EMIT stateChanged(state);
    }

    QCoro::Task<> sendText(const QString &text) override
    {
        const QByteArray bytes = text.toUtf8();
        // As a real channel does: too large a message is refused and the channel stays open.
        if (bytes.size() > dataChannelMessageLimit || refuseTexts)
            throw std::runtime_error("Requested to send data that is too large");
        sent.append({true, bytes});
        if (m_peer)
            QMetaObject::invokeMethod(
                m_peer, [peer = m_peer, text] { Q_EMIT peer->textReceived(text); },
                Qt::QueuedConnection);
        co_return;
    }

    QCoro::Task<> sendBinary(QByteArray message) override
    {
        if (m_state != DataChannelState::Open)
            throw std::runtime_error("The fake channel is not open.");
        // Acceptance completes later, as with a real channel.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        sent.append({false, message});
        if (m_peer)
            QMetaObject::invokeMethod(
                m_peer, [peer = m_peer, message] { Q_EMIT peer->binaryReceived(message); },
                Qt::QueuedConnection);
        co_return;
    }

    quint64 bufferedAmount() const override
    {
        ++const_cast<FakeDataChannel *>(this)->bufferedQueries;
        return buffered;
    }

    QCoro::Task<> close() override
    {
        ++closeCalls;
        setState(DataChannelState::Closed);
        if (m_peer)
            QMetaObject::invokeMethod(
                m_peer, [peer = m_peer] { peer->setState(DataChannelState::Closed); },
                Qt::QueuedConnection);
        co_return;
    }

    // Texts sent so far, in order.
    QStringList sentTexts() const
    {
        QStringList texts;
        for (const Sent &message : sent) {
            if (message.text)
                texts.append(QString::fromUtf8(message.bytes));
        }
        return texts;
    }

private:
    DataChannelState m_state = DataChannelState::Connecting;
    QPointer<FakeDataChannel> m_peer;
};

// A peer connection that only counts how it is closed; the test picks its path and the cause
// of its failure.
class FakePeerConnection : public PeerConnection
{
public:
    int closeCalls = 0;
    ConnectionFailureCause cause = ConnectionFailureCause::Unknown;

    void selectRoute(ConnectionRoute route)
    {
        m_route = route;
        Q_EMIT routeChanged(route);
    }
    ConnectionRoute route() const override { return m_route; }
    ConnectionFailureCause failureCause() const override { return cause; }

    PeerConnectionState connectionState() const override { return m_state; }
    DataChannel *createDataChannel(const QString &) override
    {
        throw std::logic_error("not used by the session");
    }
    QCoro::Task<SessionDescription> createOffer() override { co_return SessionDescription {}; }
    QCoro::Task<SessionDescription> createAnswer() override { co_return SessionDescription {}; }
    QCoro::Task<> setLocalDescription(SessionDescription) override { co_return; }
    QCoro::Task<> setRemoteDescription(SessionDescription) override { co_return; }
    void addIceCandidate(const IceCandidate &) override { }
    QCoro::Task<> close() override
    {
        ++closeCalls;
        m_state = PeerConnectionState::Closed;
        co_return;
    }

private:
    PeerConnectionState m_state = PeerConnectionState::New;
    ConnectionRoute m_route = ConnectionRoute::Unknown;
};
