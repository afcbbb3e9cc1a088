#include "base/ui/ErrorBox.h"

#include "log/LogManager.h"

#include <QMessageBox>

QString ErrorMessage(const std::exception& aError)
{
    if (const auto* own = dynamic_cast<const Exception*>(&aError))
        return own->Message();
    return QString::fromLocal8Bit(aError.what());
}

void ShowErrorBox(const QString& aMessage, QWidget* aParent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("SorvelinX"), aMessage, QMessageBox::Ok, aParent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setAccessibleName(QStringLiteral("Error"));
    box.exec();
}

void ShowHandledException(const QString& aSource, QWidget* aParent)
{
    QString message;
    try {
        throw;
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        message = ErrorMessage(e);
    } catch (...) {
        message = QStringLiteral("Unknown exception");
    }
    try {
        HandleException(aSource);
    } catch (...) {
        // The user still sees the message below.
    }
    ShowErrorBox(message, aParent);
}
