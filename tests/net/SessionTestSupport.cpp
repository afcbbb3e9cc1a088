/*
 * TRecordingListener records each balance, app version and basket notification it receives, and
 * clears AllOnMainThread as soon as one of them arrives off the main thread. TSessionTest points
 * the settings at the local store and publishes them, then builds a fresh connection wired to that
 * listener and to FCatalogVersion. TearDown destroys the connection before the base fixture. The
 * remaining helpers filter the requests the store recorded by action and read their fields.
 */
#include "SessionTestSupport.h"

#include "base/MainThread.h"
#include "base/XmlUtils.h"
#include "common/TestUtils.h"
#include "settings/Settings.h"

void TRecordingListener::BalanceUpdated(const QString& aBalance)
{
    // The flag is sticky: once one call arrives off the main thread it stays false, whatever comes
    // later.
    AllOnMainThread = AllOnMainThread && IsMainThread();
    Balances.append(aBalance);
}

void TRecordingListener::NotifyAppVersion(int aRelease, const QString& aVersion, const QString& aUrl)
{
    AllOnMainThread = AllOnMainThread && IsMainThread();
    Versions.push_back({aRelease, aVersion, aUrl});
}

void TRecordingListener::BasketUpdated(const pugi::xml_document& aXmlDoc)
{
    AllOnMainThread = AllOnMainThread && IsMainThread();
    // Stored as XML text, so tests compare baskets as plain strings rather than as documents.
    Baskets.append(xml::ToXmlText(aXmlDoc));
}

void TSessionTest::SetUp()
{
    TNetTest::SetUp();
    Settings().Host = QStringLiteral("127.0.0.1");
    Settings().Port = uint16_t(Store().Port());
    // Published before NewConnection runs, so the settings the session reads already name the
    // local store.
    Settings().Publish();
    NewConnection();
}

void TSessionTest::TearDown()
{
    // The session goes before the HTTP manager, as at shutdown.
    FConnection.reset();
    TNetTest::TearDown();
}

void TSessionTest::NewConnection()
{
    // The old session is destroyed before the new one is built, so at most one exists at a time.
    FConnection.reset();
    FConnection = std::make_unique<TConnection>();
    FConnection->SetListener(&FListener);
    // The lambda reads FCatalogVersion on each call, so a test may change it after the connection
    // exists.
    FConnection->SetCatalogVersionSource([this] { return FCatalogVersion; });
}

void TSessionTest::SignIn(const QString& aLogin, const QString& aPassword)
{
    FConnection->Connect(aLogin, aPassword);
}

QJsonArray TSessionTest::ActionRequests(const QString& aAction)
{
    QJsonArray result;
    // Keeps the store's recording order, so index 0 is the earliest matching request.
    for (const QJsonValue& v : Store().Requests())
        if (v.toObject().value(QStringLiteral("action")).toString() == aAction)
            result.append(v);
    return result;
}

QStringList TSessionTest::FieldNames(const QJsonValue& aRequest)
{
    QStringList names;
    for (const auto& field : FieldsOf(aRequest))
        names.append(field.first);
    return names;
}

QString TSessionTest::FieldValue(const QJsonValue& aRequest, const QString& aName)
{
    // With duplicate names the first one wins.
    for (const auto& field : FieldsOf(aRequest))
        if (field.first == aName)
            return field.second;
    // A marker instead of an empty string, so an absent field is not taken for one sent with an
    // empty value.
    return QStringLiteral("<missing>");
}

bool TSessionTest::WaitForRequestsDone(int aKeep, int aTimeoutMs)
{
    // Returns WaitFor's result: false if more than aKeep requests are still open after aTimeoutMs,
    // for example to leave one long poll running.
    return testutil::WaitFor([&] { return HttpManager->RequestCount() <= aKeep; }, aTimeoutMs);
}
