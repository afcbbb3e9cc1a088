/*
 * Shows errors in a modal critical box and, for the exception being handled, logs it before
 * showing its message, passing over EAbort.
 */
#include "base/ui/ErrorBox.h"

#include "log/LogManager.h"

#include <QMessageBox>

void ShowErrorBox(const QString& aMessage, QWidget* aParent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("SorvelinX"), aMessage, QMessageBox::Ok, aParent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setAccessibleName(QStringLiteral("Error"));
    box.exec();
}

void ShowHandledException(const QString& aSource, QWidget* aParent)
{
    try {
        // Rethrowing the current exception lets its type be tested; called with no active
        // exception, this ends the program.
        throw;
    } catch (const EAbort&) {
        return;
    } catch (...) {
    }
    const QString message = ExceptionMessage();
    try {
        HandleException(aSource);
    } catch (...) {
        // The user still sees the message below.
    }
    ShowErrorBox(message, aParent);
}
