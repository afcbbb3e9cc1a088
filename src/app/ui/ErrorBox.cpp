#include "app/ui/ErrorBox.h"

#include "log/LogManager.h"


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

void HandleAndShowException(const QString& aSource)
{
    ShowHandledException(aSource, QApplication::activeWindow());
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
