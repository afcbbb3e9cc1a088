/*
 * Frames that show one line of text in the main window's tab places and the top bar. TStandInFrame
 * builds a centered, greyed, word-wrapped label, and the subclasses rewrite its text: the catalog
 * frame on items of its own section, the search frame on each search, and the downloads frame once
 * a second and on each basket update. The downloads frame owns a TDownloadsCore, attaches an
 * observer that forwards download info to the main form links, and starts the downloads in its
 * constructor; its destructor detaches the observer before destroying the core.
 */
#include "app/ui/StandInFrames.h"

#include "base/ui/OpenFolder.h"
#include "base/ui/MainFormLinks.h"
#include "downloads/DownloadsCore.h"
#include "settings/Settings.h"

#include <QAction>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

TStandInFrame::TStandInFrame(QWidget* aParent, const QString& aName, const QString& aText) : TAbstractFrame(aParent)
{
    setObjectName(aName);
    auto* layout = new QVBoxLayout(this);
    FLabel = new QLabel(aText, this);
    FLabel->setAlignment(Qt::AlignCenter);
    FLabel->setWordWrap(true);
    // Disabled so the text shows greyed.
    FLabel->setEnabled(false);
    layout->addWidget(FLabel);
}

void TStandInFrame::SetText(const QString& aText)
{
    FLabel->setText(aText);
}

TWebPageStandIn::TWebPageStandIn(QWidget* aParent, const QString& aName, const QString& aUrl,
                                 int aAutoRefreshInterval)
    : TStandInFrame(aParent, aName, aUrl), FUrl(aUrl), FAutoRefreshInterval(aAutoRefreshInterval)
{
}

// The object name carries the section number, so section 3 gives CatalogFrame3 and each section's
// frame has its own name.
TCatalogStandIn::TCatalogStandIn(QWidget* aParent, int aVolumeID)
    : TStandInFrame(aParent, QStringLiteral("CatalogFrame%1").arg(aVolumeID),
                    QStringLiteral("Catalog section %1").arg(aVolumeID)),
      FVolumeID(aVolumeID)
{
}

bool TCatalogStandIn::OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int)
{
    // False tells the caller this frame did not take the item; the last argument is ignored.
    if (aVolumeID != FVolumeID)
        return false;
    SetText(QStringLiteral("Catalog section %1: group %2, album %3, song %4")
                .arg(aVolumeID)
                .arg(aGroupID)
                .arg(aAlbumID)
                .arg(aSongID));
    return true;
}

TSearchStandIn::TSearchStandIn(QWidget* aParent)
    : TStandInFrame(aParent, QStringLiteral("SearchFrame"), QStringLiteral("Search results"))
{
}

void TSearchStandIn::SearchText(const QString& aText)
{
    // Kept for LastSearchText.
    FLastSearchText = aText;
    SetText(QStringLiteral("Search results for \"%1\"").arg(aText));
}

class TDownloadsStandInObserver : public TFilesObserver {
public:
    void UpdateDownloadInfo() override
    {
        // MainFormLinks may return null, and then the update is dropped.
        if (TMainFormLinks* links = MainFormLinks())
            links->UpdateDownloadInfo();
    }
};

TDownloadsStandIn::TDownloadsStandIn(QWidget* aParent, TUserData& aUserData, TConnection& aConnection)
    : TStandInFrame(aParent, QStringLiteral("DownloadFrame"), QString()),
      FCore(std::make_unique<TDownloadsCore>(aUserData, aConnection)),
      FObserver(std::make_unique<TDownloadsStandInObserver>())
{
    // The core calls back through this raw pointer, so it must be cleared before FObserver is
    // destroyed.
    FCore->SetObserver(FObserver.get());
    FOpenDownloadsAction = new QAction(QStringLiteral("Open downloads folder"), this);
    connect(FOpenDownloadsAction, &QAction::triggered, this, [] { OpenFolder(Settings().DownloadFolder); });
    FRefreshTimer = new QTimer(this);
    // 1000 ms: counts refresh each second, catching files that finish between basket updates.
    FRefreshTimer->setInterval(1000);
    connect(FRefreshTimer, &QTimer::timeout, this, [this] { ShowCounts(); });
    FRefreshTimer->start();
    // Shows the counts at once instead of after the first tick, then starts the workers.
    ShowCounts();
    FCore->StartDownloads();
}

TDownloadsStandIn::~TDownloadsStandIn()
{
    // Workers first: they finish their blocks and the list is saved.
    FCore->SetObserver(nullptr);
    // FCore is declared before FObserver, so by default FObserver would be destroyed first;
    // detaching and resetting here ends the core while the observer still exists.
    FCore.reset();
}

void TDownloadsStandIn::BasketUpdated(const pugi::xml_document& aXmlDoc)
{
    FCore->BasketUpdated(aXmlDoc);
    // Refreshes the text right away instead of waiting for the next tick.
    ShowCounts();
}

void TDownloadsStandIn::RefreshBasket()
{
    FCore->RefreshBasket();
}

int TDownloadsStandIn::GetQueuedCount() const
{
    return FCore->Files().QueuedCount();
}

void TDownloadsStandIn::ShowCounts()
{
    // Walks the whole list to count finished files; with 5 files, 2 finished and 3 queued the text
    // reads "5 files, 2 finished, 3 queued".
    TFiles& files = FCore->Files();
    int finished = 0;
    for (int i = 0; i < files.Count(); ++i)
        if (files.Items(i)->Finished())
            ++finished;
    SetText(QStringLiteral("%1 files, %2 finished, %3 queued").arg(files.Count()).arg(finished).arg(files.QueuedCount()));
    // Finished files leave the queue without a basket answer.
    if (TMainFormLinks* links = MainFormLinks())
        links->UpdateDownloadInfo();
}

TPlayerStandIn::TPlayerStandIn(QWidget* aParent) : TAbstractFrame(aParent)
{
    setObjectName(QStringLiteral("PlayerFrame"));
    // Fixed width so the top bar layout keeps 336 pixels for it.
    setFixedWidth(336);
}

// Takes the group, album and song and does nothing with them.
void TPlayerStandIn::Play(int, int, int) {}

// Has nothing to set up.
void PrepareFrameLibraries() {}
