/*
 * Sends file lists through ManifestPages::build and back through ManifestAssembly, which yields a
 * list only once it is complete. A short list has to stay one plain message, while a long one
 * becomes a manifest with a total followed by parts with offsets. The remaining cases damage the
 * pages and expect no list at all, so a guest never sees half a catalogue. Page order matters
 * throughout, because the assembly keeps state from one message to the next.
 */
#include "services/internet/internet_peer_session_manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// Ids and names count from 1 and sizes grow by 1000: catalogueOf(3, "a") gives f1 to f3, a1.txt to
// a3.txt and 1000 to 3000 bytes.
QList<InternetSharedFile> catalogueOf(int count, const QString &stem)
{
    QList<InternetSharedFile> files;
    for (int i = 1; i <= count; ++i) {
        const QString name = stem + QString::number(i) + QStringLiteral(".txt");
        files.append(InternetSharedFile(QStringLiteral("f%1").arg(i), name,
            QStringLiteral("folder/") + name, qint64(i) * 1000));
    }
    return files;
}

QJsonObject parsed(const QByteArray &message)
{
    return QJsonDocument::fromJson(message).object();
}

// Feeds messages to a guest's assembly; returns every list it handed over.
QList<QList<InternetSharedFile>> assembled(const QList<QByteArray> &messages)
{
    // One assembly takes the whole sequence, so what an early page leaves behind affects the later
    // ones.
    ManifestAssembly assembly;
    QList<QList<InternetSharedFile>> lists;
    for (const QByteArray &message : messages) {
        const QJsonObject json = parsed(message);
        // Everything that is not a manifest goes to takePart, including text that did not parse
        // and became an empty object.
        const auto list = json.value("type") == QLatin1String("manifest")
            ? assembly.takeManifest(json)
            : assembly.takePart(json);
        if (list)
            lists.append(*list);
    }
    return lists;
}

TEST(ManifestPages, AShortListIsTheSingleMessageAPlainPeerKnows)
{
    const QList<InternetSharedFile> files = catalogueOf(3, QStringLiteral("a"));
    const QList<QByteArray> messages = ManifestPages::build(files);
    ASSERT_EQ(messages.size(), 1);
    // Compared as raw text because the order of the keys is part of what is checked; parsing would
    // hide it.
    EXPECT_TRUE(messages.first().startsWith(
        R"({"type":"manifest","files":[{"id":"f1","name":"a1.txt","relativePath":"folder/a1.txt","size":1000},)"));
    EXPECT_FALSE(parsed(messages.first()).contains("total"));
    EXPECT_EQ(assembled(messages), QList<QList<InternetSharedFile>> {files});

    QByteArray negative = messages.first();
    // Matches the first entry only, as the others have 2000 and 3000. One bad entry must cost the
    // whole list.
    negative.replace(R"("size":1000)", R"("size":-1000)");
    EXPECT_TRUE(assembled({negative}).isEmpty()) << "a negative size was taken";
}

// 20,000 long non-ASCII names: every page fits a channel message, and the guest rebuilds the
// list exactly, once.
TEST(ManifestPages, ALongListTravelsInPagesThatEachFitOneMessage)
{
    // Each é takes two bytes in UTF-8 and the stem appears in both name and path, so these 120
    // characters alone add 480 bytes per entry. A page limit counted in characters would
    // overshoot.
    const QString stem
        = QString::fromUtf8("Überweisungsbestätigung-年度報告-") + QString(120, QChar(0x00e9));
    const QList<InternetSharedFile> files = catalogueOf(20000, stem);
    const QList<QByteArray> messages = ManifestPages::build(files);
    ASSERT_GT(messages.size(), 100);
    qint64 offset = 0;
    for (qsizetype page = 0; page < messages.size(); ++page) {
        const QByteArray &message = messages.at(page);
        EXPECT_LE(message.size(), ManifestPages::pageBytes);
        const QJsonObject json = parsed(message);
        if (page == 0) {
            EXPECT_EQ(json.value("type"), "manifest");
            EXPECT_EQ(json.value("total").toInteger(), 20000);
        } else {
            EXPECT_EQ(json.value("type"), "manifestPart");
            // An offset counts the entries on all earlier pages, not bytes or pages.
            EXPECT_EQ(json.value("offset").toInteger(), offset);
        }
        offset += json.value("files").toArray().size();
    }
    EXPECT_EQ(offset, 20000);
    EXPECT_EQ(assembled(messages), QList<QList<InternetSharedFile>> {files});
}

TEST(ManifestPages, PagesThatDoNotContinueTheListHandNothingOver)
{
    const QList<QByteArray> pages = ManifestPages::build(catalogueOf(5000, QStringLiteral("p")));
    // The cases below change index 2 and need a page after the one they remove.
    ASSERT_GE(pages.size(), 3);
    const auto withFirstEntryId = [](QByteArray page, const char *id) {
        QJsonObject json = parsed(page);
        QJsonArray files = json.value("files").toArray();
        QJsonObject first = files.first().toObject();
        first["id"] = id;
        files[0] = first;
        json["files"] = files;
        return QJsonDocument(json).toJson(QJsonDocument::Compact);
    };
    const auto withKey = [](QByteArray page, const char *key, QJsonValue value) {
        QJsonObject json = parsed(page);
        json[key] = value;
        return QJsonDocument(json).toJson(QJsonDocument::Compact);
    };
    QList<QByteArray> skipped = pages;
    // The next page's offset is now ahead of the entries received.
    skipped.removeAt(1);
    QList<QByteArray> repeated = pages;
    // The second copy's offset lies behind the entries received.
    repeated.insert(2, pages.at(1));
    QList<QByteArray> duplicateId = pages;
    // The id f1 was already used by the first entry of page 0.
    duplicateId[2] = withFirstEntryId(pages.at(2), "f1");
    QList<QByteArray> tooMany = pages;
    tooMany[0] = withKey(pages.at(0), "total", 10);
    QList<QByteArray> tooLarge = pages;
    // The total is only a claim by the sender, so it is refused above a bound, whatever the pages
    // hold.
    tooLarge[0] = withKey(pages.at(0), "total", 5000000);
    QList<QByteArray> notANumber = pages;
    // Text is not converted, even though it spells the right number.
    notANumber[0] = withKey(pages.at(0), "total", "5000");
    const QList<QByteArray> orphanPart = pages.mid(1);

    const struct
    {
        const char *name;
        QList<QByteArray> messages;
    } cases[] = {{"a page skipped", skipped}, {"a page repeated", repeated},
        {"an id used twice", duplicateId}, {"more entries than the total", tooMany},
        {"a total beyond the bound", tooLarge}, {"a total that is text", notANumber},
        {"pages without their manifest", orphanPart}};
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_TRUE(assembled(testCase.messages).isEmpty());
    }

    // A new manifest starts over: the complete list that follows is taken.
    QList<QByteArray> restarted = pages.mid(0, 2) + pages;
    // The first two pages are dropped when the second manifest arrives. Exactly one list shows
    // that they neither spoil the new one nor produce a list of their own.
    EXPECT_EQ(assembled(restarted).size(), 1);
}

} // namespace
