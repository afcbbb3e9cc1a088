// The standard error box: what an error escaping an event handler looks like
// to the user, and the application object that catches such errors.
#pragma once

#include "base/ui/ErrorBox.h"
#include "log/Exception.h"

#include <QApplication>
#include <QString>

#include <exception>

class QWidget;


// Errors that escape an event handler are logged through HandleException
// (source: the receiver's class) and shown in the error box; EAbort is silent.
class TSxApplication : public QApplication {
public:
    TSxApplication(int& aArgc, char** aArgv);
    bool notify(QObject* aReceiver, QEvent* aEvent) override;
};

// Logs and shows the error being handled now (call inside a catch block).
void HandleAndShowException(const QString& aSource);
