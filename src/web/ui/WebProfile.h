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

// Deletes the profile at program shutdown, so the browser writes its cookies
// (the store's log-in) and local storage out before the process ends. The
// browser batches cookie writes and only writes them out for sure when the
// profile goes while the application object still exists; the profile would
// otherwise go with the application object, after the browser has shut down.
// When cookies changed in this run it waits (10 s at most) until the cookie
// database has been written after the last change. Call it after every page
// is gone and before the application object is destroyed; pages closed with
// deleteLater are deleted first. Does nothing when no page ever asked for
// the profile.
void ShutdownWebProfile();

// The folder WebProfile keeps its data in.
QString WebProfileFolder();
