#include "services/internet/internet_share_source.h"

#include <gtest/gtest.h>

namespace {

struct ContainmentCase
{
    const char *path;
    std::optional<QString> relative;
};

TEST(ShareSourceContainment, KeepsOnlyPathsBelowTheRootWithTheirExactCase)
{
    const QString root = QStringLiteral("/home/ann/Share");
    const ContainmentCase cases[] = {
        {"/home/ann/Share/a.txt", QStringLiteral("a.txt")},
        {"/home/ann/Share/docs/deep/notes.txt", QStringLiteral("docs/deep/notes.txt")},
        {"/home/ann/Share/.profile", QStringLiteral(".profile")},
        {"/home/ann/share/a.txt", std::nullopt},
        {"/home/ann/SHARE/a.txt", std::nullopt},
        {"/home/Ann/Share/a.txt", std::nullopt},
        {"/home/ann/Shared/a.txt", std::nullopt},
        {"/home/ann/Share", std::nullopt},
        {"/home/ann/Share/", std::nullopt},
        {"/home/ann/a.txt", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const ContainmentCase &c : cases)
        EXPECT_EQ(relativePathWithin(root, QString::fromUtf8(c.path)), c.relative) << c.path;
}

} // namespace
