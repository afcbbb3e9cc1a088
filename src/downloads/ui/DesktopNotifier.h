// Short messages to the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Without a session bus
// or without the service nothing is shown and nothing fails: never a box.
#pragma once

#include <QDBusConnection>
#include <QString>

class TDesktopNotifier {
public:
    // On the user's session bus.
    TDesktopNotifier();
    // On another bus connection (a private bus of a test).
    explicit TDesktopNotifier(const QDBusConnection& aBus) : FBus(aBus) {}
    virtual ~TDesktopNotifier() = default;
    // Fire and forget; returns at once.
    virtual void Notify(const QString& aSummary, const QString& aBody = QString());

private:
    QDBusConnection FBus;
};
