// The standard error box: what the user sees of an error that ends an action
// of a window (a failed sign-in, a rejected setting, a failed update).
#pragma once

#include <QString>

#include <exception>

class QWidget;

// Shows aMessage in a modal error box.
void ShowErrorBox(const QString& aMessage, QWidget* aParent = nullptr);
// Call inside a catch block: reports the error being handled to the log under
// aSource and shows its message. A silent abort is neither logged nor shown.
void ShowHandledException(const QString& aSource, QWidget* aParent = nullptr);
