/*
 * Turns an absolute path into a file URL, or any other text into a URL guessed as typed input, and
 * hands it to the desktop.
 */
#include "base/ui/OpenFolder.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

void OpenFolder(const QString& aFolderPath)
{
    const QUrl url = QDir::isAbsolutePath(aFolderPath) ? QUrl::fromLocalFile(aFolderPath)
                                                       : QUrl::fromUserInput(aFolderPath);
    if (!QDesktopServices::openUrl(url))
        throw EOSError(Format(QStringLiteral("Cannot open \"%s\""), {aFolderPath}));
}
