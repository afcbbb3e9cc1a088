#include "web/ui/WebProfile.h"

#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QStandardPaths>
#include <QStringList>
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
    // Closes the profile's cookie database; the browser finishes that write
    // when it shuts down with the application object.
    delete Profile; // the destroyed handler clears the pointer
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
    for (const QString& name : WebLinkSchemes())
        Profile->installUrlSchemeHandler(name.toLatin1(), new TLinkSchemeHandler(Profile));
    return Profile;
}
