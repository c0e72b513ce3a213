/*
 * Replaces the LAN server with objects that open no port. A start records its session and password
 * and suspends on its own Pending; completeLast builds a FakeHostServerHandle from that session
 * and resolves the answer with it, so the test and the awaiting caller share one handle.
 */
#pragma once

#include "fakes/pending.h"
#include "services/lan/lan_share_starter.h"

#include <vector>

// A server that only counts its stops.
class FakeHostServerHandle : public HostServerHandle
{
public:
    explicit FakeHostServerHandle(ShareSession session)
        : m_session(std::move(session))
    {
    }
    const ShareSession &session() const override { return m_session; }
    int refusedLoginAttempts() const override { return refused; }
    // The count is stored before the signal goes out, so a slot that reads refusedLoginAttempts
    // gets the new value.
    void setRefusedLoginAttempts(int count)
    {
        refused = count;
        emit refusedLoginAttemptsChanged();
    }
    QCoro::Task<> stop() override
    {
        ++stopCalls;
        co_return;
    }

    int stopCalls = 0;
    int refused = 0;

private:
    ShareSession m_session;
};

// A starter whose starts complete when the test says so.
class FakeLanShareStarter : public LanShareStarter
{
public:
    using Answer = Pending<std::shared_ptr<HostServerHandle>>;

    struct Start
    {
        ShareSession session;
        std::optional<QString> password;
        std::shared_ptr<Answer> answer;
    };

    QCoro::Task<std::shared_ptr<HostServerHandle>> start(
        ShareSession session, std::optional<QString> password) override
    {
        auto answer = std::make_shared<Answer>();
        starts.push_back({std::move(session), std::move(password), answer});
        co_return co_await answer->wait();
    }

    // Completes the last start with a server for its session; the server is returned.
    std::shared_ptr<FakeHostServerHandle> completeLast()
    {
        // Needs a recorded start, since back() on an empty vector is undefined, and one that has
        // not been answered yet.
        const Start &last = starts.back();
        auto server = std::make_shared<FakeHostServerHandle>(last.session.withShareUrl(
            QUrl(QStringLiteral("http://192.168.1.20:8080/s/") + last.session.id())));
        last.answer->resolve(server);
        return server;
    }

    std::vector<Start> starts;
};
