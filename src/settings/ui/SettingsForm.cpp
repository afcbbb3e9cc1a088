/*
 * A modal dialog that edits the process-wide settings on four pages chosen by toggle buttons. The
 * constructor wires the controls, copies the current values in with LoadData and opens the first
 * page; Execute runs the dialog and returns true only when OK succeeds. OK runs CheckData, which
 * validates the controls and may create the download folder, then SaveData, which writes the
 * controls into Settings() and saves the file. An exception from either shows an error box and
 * keeps the dialog open, while Cancel closes it without touching the settings.
 */
#include "settings/ui/SettingsForm.h"

#include "ui_SettingsForm.h"

#include "base/FileUtils.h"
#include "base/ui/OpenFolder.h"
#include "base/TextUtils.h"
#include "base/ui/ErrorBox.h"
#include "base/ui/Icons.h"
#include "catalog/CatalogData.h"
#include "log/Exception.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// The item whose text equals aText without regard to case; the first ("None") without one.
void SelectTagItem(QComboBox* aCombo, TTagType aType)
{
    const int index = aCombo->findText(TagTypeName(aType), Qt::MatchFixedString);
    aCombo->setCurrentIndex(index >= 0 ? index : 0);
}

// The reverse of SelectTagItem: matches the item text against the tag names ignoring case, and
// unknown text gives ttNone.
TTagType SelectedTagType(const QComboBox* aCombo)
{
    const QString text = aCombo->currentText();
    for (int i = 0; i < TagTypeCount; ++i)
        if (text.compare(QLatin1String(TagTypeNames[i]), Qt::CaseInsensitive) == 0)
            return TTagType(i);
    return ttNone;
}

} // namespace

TSettingsForm::TSettingsForm(QWidget* aParent)
    : QDialog(aParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), FUi(std::make_unique<Ui::TSettingsForm>())
{
    // The icons live in this static library: registered by hand.
    Q_INIT_RESOURCE(SettingsIcons);
    FUi->setupUi(this);
    FUi->SpeedButton1->setIcon(ThemedIcon(QStringLiteral("folder-open"), QStringLiteral(":/settings/icons/folder-search.svg")));

    // This order must match both the TPage values and the PageControl page indices, since i is
    // cast to TPage and ShowPage builds the same list.
    const QList<QPushButton*> pageButtons{FUi->CatalogButton, FUi->DownloadButton, FUi->TagsButton, FUi->NetworkButton};
    for (int i = 0; i < pageButtons.size(); ++i)
        connect(pageButtons[i], &QPushButton::clicked, this, [this, i] { ShowPage(TPage(i)); });
    connect(FUi->UseProxyEdit, &QCheckBox::toggled, this, [this] { UpdateProxyControls(); });
    connect(FUi->UseProxyLoginEdit, &QCheckBox::toggled, this, [this] { UpdateProxyControls(); });
    connect(FUi->SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
    connect(FUi->OpenCatalogButton, &QPushButton::clicked, this, [this] { OpenCatalogButtonClick(); });
    connect(FUi->OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    connect(FUi->CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Controls are filled after the connections exist, so toggling the proxy boxes already runs
    // UpdateProxyControls.
    LoadData();
    ShowPage(spCatalog);

    const QSize hint = sizeHint();
    // Fixed to the laid-out size hint, but never smaller than 560 by 400.
    setFixedSize(qMax(560, hint.width()), qMax(400, hint.height()));
}

TSettingsForm::~TSettingsForm() = default;

bool TSettingsForm::Execute(QWidget* aParent)
{
    TSettingsForm form(aParent);
    // True only when OKButtonClick accepted, meaning the settings were checked and saved.
    return form.exec() == QDialog::Accepted;
}

void TSettingsForm::ShowPage(TPage aPage)
{
    const QList<QPushButton*> pageButtons{FUi->CatalogButton, FUi->DownloadButton, FUi->TagsButton, FUi->NetworkButton};
    // aPage indexes the four-button list, so it must be one of the four TPage values.
    pageButtons[aPage]->setChecked(true);
    FUi->PageControl->setCurrentIndex(aPage);
}

void TSettingsForm::LoadData()
{
    const TSettings& settings = Settings();
    FUi->AlbumGroupingEdit->setChecked(settings.AlbumGrouping);
    // A bitrate not among the list items gives index -1 and no selection; SaveData then keeps the
    // stored value.
    FUi->BitrateForPriceEdit->setCurrentIndex(FUi->BitrateForPriceEdit->findText(QString::number(settings.BitrateForPrice)));
    // Empty when no catalog is open.
    FUi->CatalogPathEdit->setText(CatalogData ? QDir::toNativeSeparators(CatalogData->DBPath()) : QString());

    FUi->AutoDownloadingEdit->setChecked(settings.AutoDownloading);
    FUi->ReplaceSpacesEdit->setChecked(settings.DownloadFileReplaceSpaces);
    FUi->DownloadFolderEdit->setText(TrimBlanks(settings.DownloadFolder));
    FUi->FileNameMaskEdit->setText(TrimBlanks(settings.DownloadFileNameMask));

    SelectTagItem(FUi->Mp3TagEdit, settings.TagMp3Type);
    SelectTagItem(FUi->WmaTagEdit, settings.TagWmaType);
    SelectTagItem(FUi->OggTagEdit, settings.TagOggType);
    SelectTagItem(FUi->MpcTagEdit, settings.TagMpcType);
    SelectTagItem(FUi->FlacTagEdit, settings.TagFlacType);

    FUi->ServerEdit->setText(settings.Host);
    FUi->PortEdit->setValue(settings.Port);
    FUi->TimeoutEdit->setValue(settings.Timeout);
    FUi->UseProxyEdit->setChecked(settings.UseProxy);
    FUi->ProxyServerEdit->setText(settings.ProxyServer);
    FUi->ProxyPortEdit->setValue(settings.ProxyPort);
    FUi->UseProxyLoginEdit->setChecked(settings.UseProxyLogin);
    FUi->ProxyLoginEdit->setText(settings.ProxyLogin);
    FUi->ProxyPasswordEdit->setText(settings.ProxyPassword);
    // Called directly because setChecked emits toggled only when the state actually changes.
    UpdateProxyControls();
}

void TSettingsForm::UpdateProxyControls()
{
    const bool proxy = FUi->UseProxyEdit->isChecked();
    // Login fields are enabled only when both boxes are checked; unchecking the proxy disables
    // them even while the login box stays checked.
    const bool login = proxy && FUi->UseProxyLoginEdit->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(FUi->ProxyServerLabel), static_cast<QWidget*>(FUi->ProxyServerEdit),
                             static_cast<QWidget*>(FUi->ProxyPortLabel), static_cast<QWidget*>(FUi->ProxyPortEdit),
                             static_cast<QWidget*>(FUi->UseProxyLoginEdit)})
        control->setEnabled(proxy);
    for (QWidget* control : {static_cast<QWidget*>(FUi->ProxyLoginLabel), static_cast<QWidget*>(FUi->ProxyLoginEdit),
                             static_cast<QWidget*>(FUi->ProxyPasswordLabel), static_cast<QWidget*>(FUi->ProxyPasswordEdit)})
        control->setEnabled(login);
}

void TSettingsForm::SpeedButton1Click()
{
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Choose download folder"),
                                                             TrimBlanks(FUi->DownloadFolderEdit->text()));
    // A cancelled folder dialog returns an empty string, and the field is left alone.
    if (!folder.isEmpty())
        FUi->DownloadFolderEdit->setText(QDir::toNativeSeparators(folder));
}

void TSettingsForm::OpenCatalogButtonClick()
{
    try {
        // Any exception is shown in an error box instead of escaping the slot.
        OpenFolder(Settings().AppDataFolder());
    } catch (...) {
        ShowHandledException(QStringLiteral("TSettingsForm.OpenCatalogButtonClick"), this);
    }
}

void TSettingsForm::CheckData()
{
    // A relative folder would follow whatever folder the program was started in.
    const QString folder = TrimBlanks(FUi->DownloadFolderEdit->text());
    // Checks stop at the first failure. A valid absolute folder that does not yet exist is created
    // here, before the remaining checks run.
    if (folder.isEmpty() || !IsValidFolderPath(folder) || !QDir::isAbsolutePath(folder) ||
        !(QFileInfo(folder).isDir() || QDir().mkpath(folder)))
        throw Exception(QStringLiteral("Invalid download folder"));
    if (!IsDownloadFileNameMaskValid(TrimBlanks(FUi->FileNameMaskEdit->text())))
        throw Exception(QStringLiteral("Invalid file name mask"));
    if (TrimBlanks(FUi->ServerEdit->text()).isEmpty())
        throw Exception(QStringLiteral("Invalid server address"));
    // The proxy server and proxy login are required only when their boxes are checked.
    if (FUi->UseProxyEdit->isChecked()) {
        if (TrimBlanks(FUi->ProxyServerEdit->text()).isEmpty())
            throw Exception(QStringLiteral("Invalid proxy server address"));
        if (FUi->UseProxyLoginEdit->isChecked() && TrimBlanks(FUi->ProxyLoginEdit->text()).isEmpty())
            throw Exception(QStringLiteral("Invalid proxy login"));
    }
}

void TSettingsForm::SaveData()
{
    // Fields are assigned one by one and published together by Save at the end.
    TSettings& settings = Settings();
    settings.AlbumGrouping = FUi->AlbumGroupingEdit->isChecked();
    // No listed bitrate chosen: the current value stays.
    if (FUi->BitrateForPriceEdit->currentIndex() >= 0)
        settings.BitrateForPrice = uint16_t(FUi->BitrateForPriceEdit->currentText().toUInt());
    settings.AutoDownloading = FUi->AutoDownloadingEdit->isChecked();
    settings.DownloadFileReplaceSpaces = FUi->ReplaceSpacesEdit->isChecked();
    // The folder as checked and created: blanks around it would name another folder.
    QString folder = TrimBlanks(FUi->DownloadFolderEdit->text());
    if (!folder.endsWith(PathDelim))
        folder += QChar(PathDelim);
    settings.DownloadFolder = folder;
    settings.DownloadFileNameMask = FUi->FileNameMaskEdit->text();

    settings.TagMp3Type = SelectedTagType(FUi->Mp3TagEdit);
    settings.TagWmaType = SelectedTagType(FUi->WmaTagEdit);
    settings.TagOggType = SelectedTagType(FUi->OggTagEdit);
    settings.TagMpcType = SelectedTagType(FUi->MpcTagEdit);
    settings.TagFlacType = SelectedTagType(FUi->FlacTagEdit);

    settings.Host = FUi->ServerEdit->text();
    settings.Port = uint16_t(FUi->PortEdit->value());
    settings.Timeout = uint16_t(FUi->TimeoutEdit->value());
    settings.UseProxy = FUi->UseProxyEdit->isChecked();
    settings.ProxyServer = FUi->ProxyServerEdit->text();
    settings.ProxyPort = uint16_t(FUi->ProxyPortEdit->value());
    settings.UseProxyLogin = FUi->UseProxyLoginEdit->isChecked();
    settings.ProxyLogin = FUi->ProxyLoginEdit->text();
    settings.ProxyPassword = FUi->ProxyPasswordEdit->text();
    // Save publishes before writing, so if writing throws, the new values are already in effect
    // while the dialog stays open.
    settings.Save();
}

void TSettingsForm::OKButtonClick()
{
    try {
        // CheckData runs first, so invalid input throws before any setting changes.
        CheckData();
        SaveData();
        accept();
    } catch (...) {
        // The dialog stays open for a correction.
        ShowHandledException(QStringLiteral("TSettingsForm.OKButtonClick"), this);
    }
}
