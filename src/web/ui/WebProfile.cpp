#include "web/ui/WebProfile.h"

#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace {

// Store links that drive the program are no pages: the request is aborted,
// so the browser reports the navigation to the frame and keeps the page it
// shows instead of an error page.
class TLinkSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* aJob) override { aJob->fail(QWebEngineUrlRequestJob::RequestAborted); }
};

bool SchemesRegistered = false;
QWebEngineProfile* Profile = nullptr;
// When a cookie last came or went in this run; invalid when none did.
QDateTime LastCookieChange;
// How long the program's end may wait for the cookies to reach the disk.
constexpr qint64 CookieWriteWaitMs = 10000;

} // namespace

const QStringList& WebLinkSchemes()
{
    static const QStringList schemes{QStringLiteral("opengroup"), QStringLiteral("openalbum"),
                                     QStringLiteral("closewindow")};
    return schemes;
}

void RegisterWebSchemes()
{
    if (SchemesRegistered || QCoreApplication::instance())
        return;
    SchemesRegistered = true;
    for (const QString& name : WebLinkSchemes()) {
        QWebEngineUrlScheme scheme(name.toLatin1());
        // "opengroup:1234,0": the rest of the address is a path, no host.
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void ShutdownWebProfile()
{
    if (!Profile)
        return;
    // A page still alive on a deleted profile crashes the browser later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Cookie changes the browser has already reported are noted first.
    QCoreApplication::processEvents();
    if (!Profile)
        return;
    const QString cookies = QDir(Profile->persistentStoragePath()).filePath(QStringLiteral("Cookies"));
    const QDateTime changed = LastCookieChange;
    LastCookieChange = QDateTime();
    // Closes the profile's cookie database, which writes the cookies set
    // since the browser's last periodic write.
    delete Profile; // the destroyed handler clears the pointer
    if (!changed.isValid())
        return;
    // The browser writes on its own threads and may be stopped with the
    // process before it gets there; Qt offers no flush. Wait, within bounds,
    // for the database to be written after the last change, its journal
    // emptied.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < CookieWriteWaitMs) {
        const QFileInfo file(cookies);
        if (file.exists() && file.lastModified() >= changed && QFileInfo(cookies + QStringLiteral("-journal")).size() == 0)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

QString WebProfileFolder()
{
    const QString appFolder = SettingsExist() ? Settings().AppFolder()
                                              : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                                    QStringLiteral("/SorvelinX");
    return QDir(appFolder).filePath(QStringLiteral("web"));
}

QWebEngineProfile* WebProfile()
{
    if (Profile)
        return Profile;
    const QString folder = WebProfileFolder();
    QDir().mkpath(folder);
    // A named profile keeps its data on disk. ShutdownWebProfile deletes it
    // at the program's end; the application object owning it is the last
    // resort, so it outlives every page (the frames go with the main window).
    Profile = new QWebEngineProfile(QStringLiteral("SorvelinX"), QCoreApplication::instance());
    Profile->setPersistentStoragePath(folder);
    Profile->setCachePath(QDir(folder).filePath(QStringLiteral("cache")));
    Profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // The store's log-in cookie is a session cookie: keep it across restarts.
    Profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    QObject::connect(Profile, &QObject::destroyed, [] { Profile = nullptr; });
    const auto noteChange = [] { LastCookieChange = QDateTime::currentDateTimeUtc(); };
    QObject::connect(Profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, Profile, noteChange);
    QObject::connect(Profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved, Profile, noteChange);
    for (const QString& name : WebLinkSchemes())
        Profile->installUrlSchemeHandler(name.toLatin1(), new TLinkSchemeHandler(Profile));
    return Profile;
}
