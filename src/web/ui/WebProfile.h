// What every embedded page shares: the link schemes of the store's pages and
// one persistent browser profile under the application folder.
#pragma once

#include <QString>
#include <QStringList>

class QWebEngineProfile;

// Registers the "opengroup", "openalbum" and "closewindow" link schemes and
// the browser's start-up attributes. Must run before the QApplication is
// created (the program's main() and the tests' main call it); later calls do
// nothing.
void RegisterWebSchemes();

// The schemes RegisterWebSchemes registers.
const QStringList& WebLinkSchemes();

// The one profile of all embedded pages: cookies, cache and local storage
// under <AppFolder>/web, so the store's pages keep the customer's state
// across restarts and each user's folder keeps its own. Created on first use
// (the settings must exist then) and owned by the application object.
QWebEngineProfile* WebProfile();

// The folder WebProfile keeps its data in.
QString WebProfileFolder();
