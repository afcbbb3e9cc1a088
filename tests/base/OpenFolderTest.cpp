/*
 * Checks that OpenFolder hands a web address, query included, unchanged to Qt's desktop services,
 * by registering a catcher object for the https scheme in place of the browser.
 */
#include "base/ui/OpenFolder.h"
#include "log/Exception.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Each URL passed to the slot, in call order.
    QList<QUrl> urls;
public slots:
    void open(const QUrl& aUrl) { urls << aUrl; }
};

} // namespace

TEST(OpenFolder, WebAddressGoesToTheBrowser)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    OpenFolder(QStringLiteral("https://store.example/balance?x=1"));
    // The handler is removed before the assertions so that an early return from ASSERT_EQ leaves
    // no catcher registered for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), QStringLiteral("https://store.example/balance?x=1"));
}

#include "OpenFolderTest.moc"
