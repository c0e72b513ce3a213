// The envelopes and password verifier that the browser join page is tested with
// (tests/browser/fixtures/envelope_vectors.json) open here too, so the page and the
// application seal, bind and derive alike.
#include "domain/internet_join_token.h"
#include "fakes/task_waiter.h"
#include "services/internet/internet_session_envelope.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// Gives an empty object when the file cannot be opened or parsed; the caller asserts on that
// before using it.
QJsonObject fixture()
{
    QFile file(QStringLiteral(TAVILO_BROWSER_FIXTURES "/envelope_vectors.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(JoinPageVectors, OpenUnderTheirPurposeAndPassTheHostPassword)
{
    const QJsonObject vectors = fixture();
    ASSERT_FALSE(vectors.isEmpty());
    // Builds the same text a join link carries after its address: "#", the session id, a dot and
    // the key. Passing both values to one arg call keeps a percent sign in the first from being
    // taken as a placeholder.
    const auto token = InternetJoinToken::tryParse(QStringLiteral("#%1.%2").arg(
        vectors.value("sessionId").toString(), vectors.value("key").toString()));
    ASSERT_TRUE(token.has_value());

    QJsonObject offer;
    for (const QJsonValue &entry : vectors.value("vectors").toArray()) {
        const QString purpose = entry["purpose"].toString();
        // Each envelope is opened under the purpose recorded beside it.
        const QJsonObject payload = decryptEnvelope(*token, purpose, entry["envelope"].toObject());
        EXPECT_EQ(payload, entry["payload"].toObject()) << qPrintable(purpose);
        if (purpose == offerPurpose)
            offer = payload;
    }
    // Without an offer among the vectors the password checks below would have nothing to check
    // against.
    ASSERT_FALSE(offer.isEmpty());
    EXPECT_NO_THROW(awaitTask(checkOfferPassword(offer, vectors.value("password").toString())));
    EXPECT_THROW(
        awaitTask(checkOfferPassword(offer, QStringLiteral("pass word"))), SessionPasswordError);
}

} // namespace
