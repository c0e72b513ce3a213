/*
 * Pins down that stringMap hands a JSON object back unchanged and throws StateError for null,
 * undefined, text, number and array values, so a caller gets either an object or an exception.
 */
#include "domain/errors.h"
#include "services/internet_matchmaker.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

TEST(InternetMatchmakerStringMap, GivesObjectsAndRefusesEverythingElse)
{
    const QJsonObject object {{"sdp", "v=0"}, {"type", "offer"}};
    EXPECT_EQ(InternetMatchmaker::stringMap(object), object);

    const QJsonValue refused[] = {QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Undefined),
        QJsonValue("text"), QJsonValue(1), QJsonValue(QJsonArray {1})};
    for (const QJsonValue &value : refused)
        EXPECT_THROW(InternetMatchmaker::stringMap(value), StateError) << value.type();
}

} // namespace
