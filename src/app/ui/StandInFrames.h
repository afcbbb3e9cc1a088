// Stand-ins for the tab frames and the player while their own libraries are
// on the way: each has the constructor and the calls the main window makes of
// the real frame, so swapping one in changes a type and an include.
#pragma once

#include "base/ui/AbstractFrame.h"

#include <QString>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QTimer;
class TConnection;
class TDownloadsCore;
class TUserData;

namespace pugi {
class xml_document;
}

// A frame that shows one line of text in its middle and keeps the saved
// state it was given, so a run with stand-ins does not lose the real frames'.
class TStandInFrame : public TAbstractFrame {
    Q_OBJECT
public:
    TStandInFrame(QWidget* aParent, const QString& aName, const QString& aText);
    void SetText(const QString& aText);
    QString GetSaveStateText() const override { return FSaveStateText; }
    void SetSaveStateText(const QString& aText) override { FSaveStateText = aText; }

private:
    QLabel* FLabel;
    QString FSaveStateText;
};

// Embedded web page: name, address, auto-refresh seconds; catalog links go
// to OnProcessUrl.
class TWebPageStandIn : public TStandInFrame {
    Q_OBJECT
public:
    TWebPageStandIn(QWidget* aParent, const QString& aName, const QString& aUrl, int aAutoRefreshInterval);
    std::function<void(QObject* aSender, const QString& aUrl, bool& aProcessed)> OnProcessUrl;
    const QString& Url() const { return FUrl; }
    int AutoRefreshInterval() const { return FAutoRefreshInterval; }

private:
    QString FUrl;
    int FAutoRefreshInterval;
};

// Catalog browser of one section: accepts the items of its own section.
class TCatalogStandIn : public TStandInFrame {
    Q_OBJECT
public:
    TCatalogStandIn(QWidget* aParent, int aVolumeID);
    int VolumeID() const { return FVolumeID; }
    bool OpenCatalogItem(int aVolumeID, int aGroupID, int aAlbumID, int aSongID, int aAlbumReferer);
    bool CoverDownloaded(const QString& aAlbumUID, int aCoverIndex) { return false; }

private:
    int FVolumeID;
};

class TSearchStandIn : public TStandInFrame {
    Q_OBJECT
public:
    explicit TSearchStandIn(QWidget* aParent);
    void SearchText(const QString& aText);
    const QString& LastSearchText() const { return FLastSearchText; }

private:
    QString FLastSearchText;
};

// The downloads: the saved list loaded and the workers started with the
// frame, stopped (blocks kept) when it goes.
class TDownloadsStandIn : public TStandInFrame {
    Q_OBJECT
public:
    TDownloadsStandIn(QWidget* aParent, TUserData& aUserData, TConnection& aConnection);
    ~TDownloadsStandIn() override;
    void BasketUpdated(const pugi::xml_document& aXmlDoc);
    void RefreshBasket();
    int GetQueuedCount() const;
    QAction* OpenDownloadsAction() const { return FOpenDownloadsAction; }

private:
    void ShowCounts();

    std::unique_ptr<TDownloadsCore> FCore;
    std::unique_ptr<class TDownloadsStandInObserver> FObserver;
    QAction* FOpenDownloadsAction;
    QTimer* FRefreshTimer;
};

// The preview player's place in the top bar (336 wide).
class TPlayerStandIn : public TAbstractFrame {
    Q_OBJECT
public:
    explicit TPlayerStandIn(QWidget* aParent);
    void Play(int aGroupID, int aAlbumID, int aSongID);
};

// Set-up the frames need before the application object exists (the web
// pages' link schemes).
void PrepareFrameLibraries();
