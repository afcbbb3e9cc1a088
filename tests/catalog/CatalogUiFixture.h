// The catalog window tests' fixture: settings, the browse catalog opened as
// the program's catalog, the links recorder.
#pragma once

#include "catalog/BrowseCatalog.h"
#include "catalog/CatalogData.h"
#include "catalog/CatalogUiSupport.h"
#include "catalog/ui/CoverData.h"
#include "settings/ServerSettings.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QLocale>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace catalogtest {

class CatalogUiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        SettingsModule::Start();
        Settings().AlbumGrouping = false;
        Settings().BitrateForPrice = 192;
        ServerSettings().PricePerMB = TCurrency::FromScaled(10000);
        ServerSettings().PricePerSong = TCurrency::FromScaled(0);
        ASSERT_TRUE(FDir.isValid());
        MakeBrowseCatalog(CatalogPath());
        CatalogData = new TCatalogData(FDir.path() + QStringLiteral("/db"));
        CatalogData->OpenCatalog();
        ASSERT_TRUE(CatalogData->Connected());
    }
    void TearDown() override
    {
        // Windows first, then the cover thread (it reads the server
        // settings), then the catalog and the settings.
        for (const QPointer<QWidget>& window : FWindows)
            delete window.data();
        FWindows.clear();
        delete CoverData;
        CoverData = nullptr;
        delete CatalogData;
        CatalogData = nullptr;
        SettingsModule::Stop();
        QLocale::setDefault(QLocale::c());
    }
    // The test's windows, deleted at its end.
    template <typename T>
    T* Own(T* aWindow)
    {
        FWindows.emplace_back(aWindow);
        return aWindow;
    }
    QString CatalogPath() const { return FDir.path() + QStringLiteral("/db/svxc.s3db"); }

    QTemporaryDir FDir;
    TLinksRecorder FLinks;
    std::vector<QPointer<QWidget>> FWindows;
    TModelTesters FTesters;
};

} // namespace catalogtest
