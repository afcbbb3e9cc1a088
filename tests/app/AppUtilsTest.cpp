/*
 * Checks that the version and release come from a four-number version record. The first three
 * numbers form the version, and the third number is the release. A record that is empty, has three
 * parts, has a non-numeric part or has an out-of-range part gives an empty version and release 0.
 */
#include "app/AppUtils.h"
#include "common/TestUtils.h"
#include "log/Exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(AppUtils, VersionFromTheRecord)
{
    EXPECT_EQ(GetAppVersion(), QStringLiteral("1.0.6"));
    EXPECT_EQ(GetAppRelease(), 6);
    struct Case {
        const char* record;
        const char* version;
        int release;
    };
    const Case cases[] = {
        {"1.0.6.65", "1.0.6", 6},
        {"2.13.0.1", "2.13.0", 0},
        {"", "", 0},          // no version record
        {"1.0.6", "", 0},     // not a record
        {"1.x.6.65", "", 0},
        {"70000.0.6.65", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionFromRecord(QString::fromLatin1(c.record)), QString::fromLatin1(c.version)) << c.record;
        EXPECT_EQ(ReleaseFromRecord(QString::fromLatin1(c.record)), c.release) << c.record;
    }
}
