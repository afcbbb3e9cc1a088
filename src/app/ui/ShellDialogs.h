// The dialogs and the log view the main window uses, in one place: the login
// dialog, the settings dialog, the catalog update window and the log view.
// Until their own libraries land these are small stand-ins; each function is
// one line once they do.
#pragma once

#include <functional>

class QWidget;
class TAbstractFrame;

namespace ShellDialogs {

// Signs in through Connection; true on success (false: cancelled).
bool ExecuteLogin(QWidget* aParent);
// True when OK saved new settings.
bool ExecuteSettings(QWidget* aParent);
// Downloads and installs the catalog packages; false on failure or cancel.
bool ExecuteCatalogUpdate(QWidget* aParent);
// The log view for the bottom panel; it registers itself as the log handler.
TAbstractFrame* CreateLogFrame(QWidget* aParent);

// Tests replace the login dialog (null: the real one).
using TLoginHook = std::function<bool(QWidget* aParent)>;
void SetLoginHook(TLoginHook aHook);

} // namespace ShellDialogs
