/*
 * Derives the program's displayed version and release number from a four-part record
 * "major.minor.release.build". The build-time SX_APP_VERSION serves as the program's own record.
 * It also builds the path of the saved window state file. Both version functions parse through
 * ParseRecord, so a malformed record gives the same "no record" answer to both.
 */
#include "app/AppUtils.h"

#include "log/Exception.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>

#ifndef SX_APP_VERSION
// Without a build-time version the record is empty, which splits into one part and so reads as no
// record.
#define SX_APP_VERSION ""
#endif

namespace {

// The four numbers of a version record, or false when there is none.
bool ParseRecord(const QString& aRecord, int aParts[4])
{
    const QStringList parts = aRecord.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const int v = parts[i].toInt(&ok);
        if (!ok || v < 0 || v > 0xFFFF)
            return false;
        aParts[i] = v;
    }
    return true;
}

} // namespace

QString VersionFromRecord(const QString& aRecord)
{
    int p[4];
    if (!ParseRecord(aRecord, p))
        return QString();
    return QStringLiteral("%1.%2.%3").arg(p[0]).arg(p[1]).arg(p[2]);
}

int ReleaseFromRecord(const QString& aRecord)
{
    int p[4];
    return ParseRecord(aRecord, p) ? p[2] : 0;
}

QString GetAppVersion()
{
    return VersionFromRecord(QStringLiteral(SX_APP_VERSION));
}

int GetAppRelease()
{
    return ReleaseFromRecord(QStringLiteral(SX_APP_VERSION));
}

QString SaveStateFilePath()
{
    // This is the same SorvelinX folder that TInstanceLock::DefaultAppFolder builds, so the state
    // file lies beside the lock file.
    return PathJoin(PathJoin(LocalAppDataFolder(), QStringLiteral("SorvelinX")), QStringLiteral("form_state.dat"));
}
