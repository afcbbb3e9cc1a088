/*
 * Wraps Qt event delivery so that an exception escaping any handler goes to ShowHandledException,
 * named by the receiver's class and parented to the active window, and the event reports as
 * unhandled.
 */
#include "app/ui/ErrorBox.h"

#include "log/LogManager.h"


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
