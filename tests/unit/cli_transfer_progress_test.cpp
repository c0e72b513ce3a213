#include "transfer_progress.h"

#include <gtest/gtest.h>
#include <sstream>

// A file that an earlier run began is reported from what that run left: the rate counts only
// what this run moved, and the summary says where it went on from.
TEST(TransferProgress, AFileAnEarlierRunBeganSaysWhereItContinuedFrom)
{
    struct Case
    {
        const char *name;
        qint64 firstReport;
        const char *continued;
    };
    const Case cases[] = {
        {"fresh file", 0, nullptr},
        {"continued file", 400, ", continued from 400 B"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::ostringstream out;
        TransferProgress progress(out, false);
        progress.begin(QStringLiteral("big.bin"), 1000);
        progress.update(testCase.firstReport);
        progress.update(1000);
        progress.finish();
        const std::string line = out.str();
        EXPECT_EQ(line.rfind("big.bin  1000 B in ", 0), 0u) << line;
        EXPECT_EQ(line.find(", continued from") != std::string::npos, testCase.continued != nullptr)
            << line;
        if (testCase.continued) {
            EXPECT_NE(line.find(testCase.continued), std::string::npos) << line;
        }
    }
}
