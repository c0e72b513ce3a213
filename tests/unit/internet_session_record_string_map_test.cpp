/*
 * Checks that stringMap returns a JSON object unchanged and throws StateError for null, undefined,
 * text, a number and an array, so that a wrongly typed value is not mistaken for an empty object.
 */
#include "domain/errors.h"
#include "services/internet/internet_session_record.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

TEST(InternetSessionRecordStringMap, GivesObjectsAndRefusesEverythingElse)
{
    const QJsonObject object {{"sdp", "v=0"}, {"type", "offer"}};
    EXPECT_EQ(InternetSessionRecord::stringMap(object), object);

    const QJsonValue refused[] = {QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Undefined),
        QJsonValue("text"), QJsonValue(1), QJsonValue(QJsonArray {1})};
    for (const QJsonValue &value : refused)
        EXPECT_THROW(InternetSessionRecord::stringMap(value), StateError) << value.type();
}

} // namespace
