/*
 * Pins the JSON form of a shared file's description: what is written, that it reads back equal,
 * and which input is refused with JsonTypeError. The size gets the closest look, since a JSON
 * number may be a fraction, too large for an integer, or beyond what a double holds exactly.
 */
#include "domain/internet_shared_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// The size needs more than 32 bits, so a narrowing on the way would break the comparisons below.
const InternetSharedFile notes(QStringLiteral("f2"), QStringLiteral("notes.txt"),
    QStringLiteral("docs/notes.txt"), 1234567890123);

// Text that does not parse yields an empty object, not an error, so a typing slip in a case would
// look like missing keys.
QJsonObject parsed(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(InternetSharedFileJson, WritesTheFourKeysInOrder)
{
    EXPECT_EQ(QJsonDocument(notes.toJson()).toJson(QJsonDocument::Compact),
        R"({"id":"f2","name":"notes.txt","relativePath":"docs/notes.txt","size":1234567890123})");
}

TEST(InternetSharedFileJson, ReadsBackWhatItWrites)
{
    // Compared both through text and as the object itself, because parsing may store the number in
    // another way than toJson did.
    const QByteArray text = QJsonDocument(notes.toJson()).toJson();
    EXPECT_EQ(InternetSharedFile::fromJson(QJsonDocument::fromJson(text).object()), notes);
    EXPECT_EQ(InternetSharedFile::fromJson(notes.toJson()), notes);
}

TEST(InternetSharedFileJson, RefusesMissingKeysAndOtherTypes)
{
    // Each entry spoils one thing: the first four drop a key, the next three give a text field
    // another type, and the last five give a size that is no integer in range.
    const char *malformed[] = {
        R"({"name":"a","relativePath":"a","size":1})",
        R"({"id":"f1","relativePath":"a","size":1})",
        R"({"id":"f1","name":"a","size":1})",
        R"({"id":"f1","name":"a","relativePath":"a"})",
        R"({"id":1,"name":"a","relativePath":"a","size":1})",
        R"({"id":"f1","name":null,"relativePath":"a","size":1})",
        R"({"id":"f1","name":"a","relativePath":["a"],"size":1})",
        R"({"id":"f1","name":"a","relativePath":"a","size":12.5})",
        R"({"id":"f1","name":"a","relativePath":"a","size":1e300})",
        R"({"id":"f1","name":"a","relativePath":"a","size":"12"})",
        R"({"id":"f1","name":"a","relativePath":"a","size":null})",
        R"({"id":"f1","name":"a","relativePath":"a","size":true})",
    };
    for (const char *json : malformed)
        EXPECT_THROW(InternetSharedFile::fromJson(parsed(json)), JsonTypeError) << json;
    // Here the fraction comes from a double set in code, without the parser in between.
    EXPECT_THROW(InternetSharedFile::fromJson(QJsonObject {
                     {"id", "f1"}, {"name", "a"}, {"relativePath", "a"}, {"size", 12.5}}),
        JsonTypeError);
}

TEST(InternetSharedFileJson, AcceptsIntegerSizesAtTheEdges)
{
    EXPECT_EQ(InternetSharedFile::fromJson(
                  parsed(R"({"id":"f1","name":"a","relativePath":"a","size":0})"))
                  .size(),
        0);
    // This is 2^53 + 1, which a double would round to 9007199254740992, so the size must be read
    // as an integer.
    EXPECT_EQ(InternetSharedFile::fromJson(
                  parsed(R"({"id":"f1","name":"a","relativePath":"a","size":9007199254740993})"))
                  .size(),
        9007199254740993);
}

} // namespace
