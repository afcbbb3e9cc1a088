/*
 * Sends a notice to the desktop notification service over a D-Bus connection without waiting for
 * an answer. Notify does nothing when the bus is down or the service is not registered, and it
 * never starts the service.
 */
#include "downloads/ui/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace {
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

TDesktopNotifier::TDesktopNotifier() : FBus(QDBusConnection::sessionBus()) {}

void TDesktopNotifier::Notify(const QString& aSummary, const QString& aBody)
{
    if (!FBus.isConnected())
        return;
    QDBusConnectionInterface* names = FBus.interface();
    if (!names || !names->isServiceRegistered(Service).value())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    // Arguments in the order the notification interface expects: application name, 0 for a new
    // notice, icon, summary, body, no actions, no hints, and -1 for the server's own timeout.
    call << QStringLiteral("SorvelinX") << uint(0) << QStringLiteral("folder-download") << aSummary << aBody
         << QStringList() << QVariantMap() << int(-1);
    // No answer is awaited: a slow notification daemon never stalls the window.
    call.setAutoStartService(false);
    FBus.asyncCall(call);
}
