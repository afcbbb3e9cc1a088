// The settings dialog: catalog display, download folder and naming, tag
// types, network. On OK the entries are checked, copied into the settings
// object and written to the settings file; Cancel changes nothing.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TSettingsForm;
}

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* aParent = nullptr);
    ~TSettingsForm() override;

    // Shows the dialog modally; true when it was closed with OK.
    static bool Execute(QWidget* aParent = nullptr);

    // The pages, in the order of their buttons.
    enum TPage { spCatalog, spDownload, spTags, spNetwork };
    void ShowPage(TPage aPage);

private:
    void LoadData();
    // Raises the first failing check's message; creates a missing download folder.
    void CheckData();
    void SaveData();
    void UpdateProxyControls();
    void SpeedButton1Click();
    void OpenCatalogButtonClick();
    void OKButtonClick();

    std::unique_ptr<Ui::TSettingsForm> FUi;
};
