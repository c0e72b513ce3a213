/*
 * Checks the keys PushIdGenerator makes and the JSON tree functions that write and read values by
 * path. A key is eight characters for the millisecond and twelve random ones, and a repeated
 * millisecond counts the previous random part up by one. Fixed index sources make the keys
 * predictable.
 */
#include "platform/firebase/firebase_json_tree.h"
#include "platform/firebase/firebase_push_id.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// Turns a text into the alphabet positions a random source would deliver: '-' is 0, '0' is 1 and
// 'z' is 63. The text needs at least randomLength characters from the alphabet; indexOf gives -1
// for others.
PushIdGenerator::RandomIndices indicesOf(const char *text)
{
    // The characters stand in ASCII order, so comparing keys as strings compares them as numbers.
    static const QByteArray alphabet
        = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    PushIdGenerator::RandomIndices indices {};
    for (int i = 0; i < PushIdGenerator::randomLength; ++i)
        indices[i] = static_cast<int>(alphabet.indexOf(text[i]));
    return indices;
}

TEST(PushId, TimePrefixVectors)
{
    // The time is written in base 64, highest digit first: 1 gives seven '-' and a '0', and one
    // millisecond after -NjEtLV- only the last digit moves.
    const struct
    {
        qint64 time;
        const char *prefix;
    } cases[] = {
        {1, "-------0"},
        {1700000000000, "-NjEtLV-"},
        {1700000000001, "-NjEtLV0"},
        {1797306262933, "-P8rnHLK"},
    };
    for (const auto &c : cases) {
        PushIdGenerator generator([] { return indicesOf("000000000000"); });
        const QString key = generator.next(c.time);
        EXPECT_EQ(key, QString::fromLatin1(c.prefix) + "000000000000") << c.time;
    }
}

TEST(PushId, SameMillisecondCountsUpWithCarry)
{
    // 'z' is the highest digit, so counting up turns it into '-' and carries: "4z" becomes "5-",
    // and "4zz" becomes "5--".
    const struct
    {
        const char *random;
        const char *next;
    } cases[] = {
        {"44444444444z", "44444444445-"},
        {"4444444444zz", "4444444445--"},
        {"000000000000", "000000000001"},
    };
    for (const auto &c : cases) {
        PushIdGenerator generator([&] { return indicesOf(c.random); });
        const QString first = generator.next(1700000000000);
        const QString second = generator.next(1700000000000);
        EXPECT_EQ(second, QStringLiteral("-NjEtLV-") + c.next);
        EXPECT_LT(first, second);
    }
}

TEST(PushId, SecureKeysAreOrderedByTime)
{
    // The default source is random, so only length and order can be checked.
    PushIdGenerator generator;
    const QString earlier = generator.next(1700000000000);
    const QString later = generator.next(1700000000001);
    EXPECT_EQ(earlier.size(), 20);
    EXPECT_LT(earlier, later);
}

QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

TEST(JsonTree, SetPrunesAndNormalizes)
{
    // Writing creates missing objects and replaces a scalar in the way; null or {} deletes, along
    // with parents left empty. An array becomes an object keyed by index without its nulls:
    // [1,null,3] is {"0":1,"2":3}. Both "/" and "" name the root.
    const struct
    {
        const char *start;
        const char *path;
        const char *value;
        const char *result;
    } cases[] = {
        {"null", "/a/b", "1", R"({"a":{"b":1}})"},
        {R"({"a":5})", "/a/b", "1", R"({"a":{"b":1}})"},
        {R"({"a":{"b":1},"c":2})", "/a/b", "null", R"({"c":2})"},
        {R"({"a":{"b":1}})", "/a", "{}", "null"},
        {R"({"a":1})", "/", R"({"x":{"y":null,"z":{}},"w":[1,null,3]})", R"({"w":{"0":1,"2":3}})"},
        {R"({"a":1})", "", "null", "null"},
    };
    for (const auto &c : cases) {
        QJsonValue root = json(c.start);
        firebasejson::setAt(
            root, firebasejson::splitPath(QString::fromLatin1(c.path)), json(c.value));
        EXPECT_EQ(root, json(c.result)) << c.start << " " << c.path << " " << c.value;
    }
}

// A path from the network may be far deeper than the stack allows a recursion to go. (A tree
// that deep cannot be built at all: Qt releases nested values recursively.)
TEST(JsonTree, DeepPathIsWalkedWithoutExhaustingTheStack)
{
    const QStringList deep(200000, QStringLiteral("a"));
    QJsonValue root = json(R"({"b":1})");
    // Deleting at a path that does not exist must create nothing on the way.
    firebasejson::setAt(root, deep, QJsonValue::Null);
    EXPECT_EQ(root, json(R"({"b":1})"));
    EXPECT_EQ(firebasejson::valueAt(root, deep), QJsonValue(QJsonValue::Null));
}

} // namespace
