// Program version and the saved window state file. File sizes, paths and the
// user's known folders are in base/FileUtils.h.
#pragma once

#include "base/FileUtils.h"

#include <QString>

// Major.minor.release of the program's version record; empty when it has none.
QString GetAppVersion();
// The release number alone; 0 when there is no version record.
int GetAppRelease();
// The same from a version record text "major.minor.release.build" (empty or
// malformed: no record).
QString VersionFromRecord(const QString& aRecord);
int ReleaseFromRecord(const QString& aRecord);

// The saved window state file.
QString SaveStateFilePath();
