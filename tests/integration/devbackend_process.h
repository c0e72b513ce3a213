/*
 * Runs the backend executable as a child process for each test and talks to it over plain HTTP.
 * SetUp starts the process and takes its address from the first line it prints, send() makes one
 * request to that address and waits for the reply, and TearDown stops the process and checks how
 * it exited. A derived fixture overrides arguments() to start the backend with other options.
 */
#pragma once

#include "firebase_test_support.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QNetworkReply>
#include <QProcess>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

namespace firebasetest {

// A signed-in user as the REST API sees it.
struct User
{
    QString uid;
    QString idToken;
};

struct Answer
{
    int status;
    QJsonValue body;
    QList<QNetworkReply::RawHeaderPair> headers;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

// The backend as a user runs it: its own process, printing the lines to export.
class DevBackendProcess : public testing::Test
{
protected:
    virtual QStringList arguments() const { return {"--port", "0"}; }

    void SetUp() override
    {
        process.setProgram(QStringLiteral(TAVILO_DEVBACKEND_PATH));
        process.setArguments(arguments());
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        // Also ends the wait when the process dies, so a failed start shows in the check of the
        // line below instead of running into the timeout.
        ASSERT_TRUE(
            waitFor([&] { return process.state() != QProcess::Running || process.canReadLine(); }));
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        ASSERT_TRUE(line.startsWith("export FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:"))
            << line.toStdString();
        // Everything after the first '=' is kept, so host holds address and port together.
        host = line.section(u'=', 1);
        ASSERT_TRUE(waitFor([&] { return process.canReadLine(); }));
        EXPECT_EQ(QString::fromUtf8(process.readLine()).trimmed(),
            "export FIREBASE_DATABASE_EMULATOR_HOST=" + host);
    }

    void TearDown() override
    {
        process.terminate();
        // The backend has to handle the termination request and exit with 0 by itself; being
        // killed by it would count as a crash.
        EXPECT_TRUE(process.waitForFinished(eventTimeoutMilliseconds));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }

    Answer send(const QByteArray &method, const QString &target, const QByteArray &body = {},
        const QList<std::pair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(QUrl("http://" + host + target));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply *reply = network.sendCustomRequest(request, method, body);
        QCoro::waitFor(qCoro(reply).waitForFinished());
        reply->deleteLater();
        const QByteArray text = reply->readAll();
        // Without an HTTP answer the status is 0. An unparsable body becomes the string
        // "unreadable", so it can't pass for null.
        return Answer {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            text.isEmpty() ? QJsonValue() : firebasejson::fromJson(text).value_or("unreadable"),
            reply->rawHeaderPairs()};
    }

    QProcess process;
    QString host;
    QNetworkAccessManager network;
};

} // namespace firebasetest
