// Notifications over a private session bus of the test's own, with a stand-in
// for the desktop's notification service.
#include "common/TestUtils.h"
#include "downloads/ui/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>


namespace {

// Stands in for the notification service: the class info gives the D-Bus interface name, and
// Notify records each caller's app name and summary and returns the count so far as the id.
class TFakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList Summaries;
    QStringList Apps;
public slots:
    // The unnamed parameters keep the eight-argument signature so calls match the slot; only the
    // app and the summary are kept.
    uint Notify(const QString& aApp, uint, const QString&, const QString& aSummary, const QString&,
                const QStringList&, const QVariantMap&, int)
    {
        Apps << aApp;
        Summaries << aSummary;
        return uint(Summaries.size());
    }
};

class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // --print-address=1 writes the bus address to stdout, which is read as the first line;
        // --nofork keeps the daemon a child, so kill in TearDown stops it.
        FDaemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(FDaemon.waitForStarted(10000)) << "dbus-daemon is needed";
        ASSERT_TRUE(testutil::WaitFor([&] { return FDaemon.canReadLine(); }, 10000));
        FAddress = QString::fromUtf8(FDaemon.readLine()).trimmed();
        ASSERT_FALSE(FAddress.isEmpty());
    }

    void TearDown() override
    {
        // Both named connections are dropped before the daemon stops.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notifier"));
        FDaemon.kill();
        FDaemon.waitForFinished(10000);
    }

    QProcess FDaemon;
    QString FAddress;
};

TEST_F(DesktopNotifierTest, ReachesTheServiceAndIsSilentWithoutIt)
{
    // The first Notify goes out before any connection owns the service name.
    TDesktopNotifier notifier(QDBusConnection::connectToBus(FAddress, QStringLiteral("notifier")));
    // No service on the bus: nothing happens, nothing fails.
    notifier.Notify(QStringLiteral("Downloaded: nobody hears this"));

    TFakeNotifications service;
    QDBusConnection bus = QDBusConnection::connectToBus(FAddress, QStringLiteral("fake-notifications"));
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    notifier.Notify(QStringLiteral("Downloaded: Group \\ Album \\ 1 - Song"));
    // Delivery goes through the bus, so the test waits up to ten seconds for it.
    ASSERT_TRUE(testutil::WaitFor([&] { return !service.Summaries.isEmpty(); }, 10000));
    EXPECT_EQ(service.Summaries, QStringList{QStringLiteral("Downloaded: Group \\ Album \\ 1 - Song")});
    EXPECT_EQ(service.Apps.value(0), QStringLiteral("SorvelinX"));
}

} // namespace

#include "DesktopNotifierTest.moc"
