// The catalog update window run at start when the store has a newer catalog:
// one line of progress while the update run fetches and installs the
// packages; it closes by itself after the last one, or after showing the
// error that ended the run.
#pragma once

#include "catalog/CatalogUpdater.h"

#include <QDialog>

#include <memory>

namespace Ui {
class TCatalogUpdateForm;
}

class TCatalogUpdateForm : public QDialog {
    Q_OBJECT
public:
    // The result of a run that an error ended.
    static constexpr int mrAbort = 3;

    // The catalog and the session default to CatalogData and Connection.
    explicit TCatalogUpdateForm(QWidget* aParent = nullptr, TCatalogData* aCatalog = nullptr,
                                TConnection* aConnection = nullptr);
    ~TCatalogUpdateForm() override;

    // Shows the window modally until the run is over; true when every
    // package was installed.
    static bool Execute(QWidget* aParent = nullptr);

    TCatalogUpdater& Updater() { return FUpdater; }

    // Closing the window (Escape, the close button) ends the run.
    void reject() override;

private:
    void UpdaterChanged();
    void Finish();

    std::unique_ptr<Ui::TCatalogUpdateForm> FUi;
    TCatalogUpdater FUpdater;
    bool FFinished = false;
};
