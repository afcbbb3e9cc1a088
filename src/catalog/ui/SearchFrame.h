// The search tab: groups, albums and songs of the whole catalog whose names
// contain a text, in one grid (groups first, then albums, then songs). A
// double click opens the row's item in its section's catalog browser.
#pragma once

#include "base/ui/AbstractFrame.h"
#include "catalog/CatalogSearch.h"

#include <QAbstractTableModel>
#include <QIcon>

#include <memory>
#include <vector>

class QLabel;
class QTableView;

class TSearchModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum { ImageColumn, GroupColumn, AlbumColumn, SongColumn, ColumnCount };
    explicit TSearchModel(QObject* aParent = nullptr);
    void Clear();
    void Append(std::vector<TSearchRec> aRows);
    const std::vector<TSearchRec>& Rows() const { return FRows; }
    int rowCount(const QModelIndex& aParent = {}) const override;
    int columnCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override;

private:
    std::vector<TSearchRec> FRows;
    QIcon FImages[3];
};

class TSearchFrame : public TAbstractFrame {
    Q_OBJECT
public:
    // aDBPath: the catalog file searched (by default the program's catalog).
    explicit TSearchFrame(QWidget* aParent = nullptr, const QString& aDBPath = QString());
    ~TSearchFrame() override;

    // Searches for the text (blanks around it are dropped); the rows arrive
    // while the window goes on answering.
    void SearchText(const QString& aText);
    // Opens the grid's current row in the catalog browser of its section.
    void OpenCatalogItem();

    QString GetSaveStateText() const override;
    void SetSaveStateText(const QString& aText) override;

    QTableView* Grid() const { return FGrid; }
    TSearchModel* Model() const { return FModel; }
    // True while a search has not delivered all its rows.
    bool Searching() const { return FSearching; }

signals:
    // All rows of the newest search are in the grid.
    void SearchFinished();

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    void UpdateStatus();

    QTableView* FGrid = nullptr;
    QLabel* FStatusLabel = nullptr;
    TSearchModel* FModel = nullptr;
    std::unique_ptr<TCatalogSearcher> FSearcher;
    bool FSearching = false;
    QString FText;
};
