#include "app/ui/ErrorBox.h"

#include "log/LogManager.h"

#include <QMessageBox>

QString ExceptionMessage(std::exception_ptr aError)
{
    try {
        std::rethrow_exception(aError);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void ShowErrorBox(const QString& aText, QWidget* aParent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("SorvelinX"), aText, QMessageBox::Ok, aParent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void HandleAndShowException(const QString& aSource)
{
    const std::exception_ptr error = std::current_exception();
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (...) {
        // The box shows it; the log keeps it with its class and address.
        HandleException(aSource, 0);
    }
    ShowErrorBox(ExceptionMessage(error), QApplication::activeWindow());
}

TSxApplication::TSxApplication(int& aArgc, char** aArgv) : QApplication(aArgc, aArgv) {}

bool TSxApplication::notify(QObject* aReceiver, QEvent* aEvent)
{
    try {
        return QApplication::notify(aReceiver, aEvent);
    } catch (...) {
        HandleAndShowException(aReceiver ? QString::fromLatin1(aReceiver->metaObject()->className())
                                         : QStringLiteral("Application"));
        return false;
    }
}
