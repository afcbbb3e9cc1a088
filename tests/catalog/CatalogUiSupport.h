// Support of the catalog window tests: a recorder of the calls frames make
// to the main window, model checks, real clicks on item views and
// screenshots under the build folder.
#pragma once

#include "base/ui/MainFormLinks.h"
#include "common/GuiTestUtils.h"
#include "common/TestUtils.h"

#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QDir>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace catalogtest {

// Records every call; OpenCatalogItem and CoverDownloaded can be forwarded.
class TLinksRecorder : public TMainFormLinks {
public:
    TLinksRecorder() { SetMainFormLinks(this); }
    ~TLinksRecorder() override { SetMainFormLinks(nullptr); }

    void OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer) override
    {
        Calls << QStringLiteral("Open %1 %2 %3 %4 %5").arg(aVolumeID).arg(aGroupID).arg(aAlbumID).arg(aSongID).arg(
            aAlbumReferer);
        if (OnOpen)
            OnOpen(aVolumeID, aGroupID, aAlbumID, aSongID, aAlbumReferer);
    }
    void PlayCatalogItem(int aGroupID, int aAlbumID, int aSongID) override
    {
        Calls << QStringLiteral("Play %1 %2 %3").arg(aGroupID).arg(aAlbumID).arg(aSongID);
    }
    void SaveSearchHistory() override { Calls << QStringLiteral("SaveSearchHistory"); }
    void UpdateDownloadInfo() override { Calls << QStringLiteral("UpdateDownloadInfo"); }
    void CoverDownloaded(const QString& aAlbumUID, int aCoverIndex) override
    {
        Covers << QStringLiteral("%1=%2").arg(aAlbumUID).arg(aCoverIndex);
        if (OnCover)
            OnCover(aAlbumUID, aCoverIndex);
    }
    void RefreshBasket() override { Calls << QStringLiteral("RefreshBasket"); }

    QStringList Calls;
    QStringList Covers;
    std::function<void(int, int, int, int, int)> OnOpen;
    std::function<void(const QString&, int)> OnCover;
};

// Checks a model for as long as the test runs.
class TModelTesters {
public:
    void Add(QAbstractItemModel* aModel)
    {
        FTesters.push_back(std::make_unique<QAbstractItemModelTester>(
            aModel, QAbstractItemModelTester::FailureReportingMode::Fatal));
    }

private:
    std::vector<std::unique_ptr<QAbstractItemModelTester>> FTesters;
};

// A real left click at the centre of an item (or at aPoint inside it).
inline void ClickItem(QAbstractItemView* aView, const QModelIndex& aIndex, QPoint aPoint = QPoint(-1, -1))
{
    aView->scrollTo(aIndex);
    const QRect rect = aView->visualRect(aIndex);
    QTest::mouseClick(aView->viewport(), Qt::LeftButton, Qt::NoModifier, aPoint.x() < 0 ? rect.center() : aPoint);
}

inline void DoubleClickItem(QAbstractItemView* aView, const QModelIndex& aIndex)
{
    aView->scrollTo(aIndex);
    const QPoint at = aView->visualRect(aIndex).center();
    // A double click is a press-release pair followed by a double-click event.
    QTest::mouseClick(aView->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(aView->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

using testutil::SaveScreenshot;

} // namespace catalogtest
