// Helpers for the tests of windows: screenshots under the build folder and a
// watcher that answers the modal boxes a window opens.
#pragma once

#include "common/TestUtils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace testutil {

// Saves what aWidget shows as $SX_BINARY_DIR/screenshots/<aName>.png.
inline bool SaveScreenshot(QWidget* aWidget, const QString& aName)
{
    const QString folder = BinaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return aWidget->grab().save(folder + QLatin1Char('/') + aName + QStringLiteral(".png"));
}

// Looks at the active modal window every few milliseconds while it lives.
// Message boxes are recorded and closed with their default button; any other
// modal window is handed to OnDialog (once each), which may close it.
class TModalWatcher {
public:
    TModalWatcher()
    {
        FTimer.setInterval(20);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
        FTimer.start();
    }

    // The texts of the message boxes closed so far.
    QStringList Messages;
    // Called for a modal window other than a message box.
    std::function<void(QWidget*)> OnDialog;
    // A screenshot name for the first message box (empty: none).
    QString MessageScreenshot;

private:
    void Tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == FLastDialog)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (!box->isVisible())
                return;
            Messages.append(box->text());
            if (!MessageScreenshot.isEmpty()) {
                SaveScreenshot(box, MessageScreenshot);
                MessageScreenshot.clear();
            }
            QAbstractButton* button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton())
                                                           : box->buttons().value(0);
            if (button)
                button->click();
            else
                box->reject();
            return;
        }
        FLastDialog = modal;
        if (OnDialog)
            OnDialog(modal);
    }

    QTimer FTimer;
    QPointer<QWidget> FLastDialog;
};

} // namespace testutil
