#include "app/ui/ProgramMain.h"

#include "app/InstanceLock.h"
#include "app/Modules.h"
#include "app/ui/ErrorBox.h"
#include "app/ui/MainForm.h"
#include "catalog/ui/CatalogFrame.h"
#include "catalog/ui/CatalogModels.h"
#include "catalog/ui/CoverData.h"
#include "web/ui/WebProfile.h"
#include "log/LogManager.h"

#include <QAbstractButton>
#include <QDialog>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end of the signal pipe; the handler only writes one byte.
int GSignalFd = -1;

void OnTerminateSignal(int aSignal)
{
    const int saved = errno;
    const char byte = char(aSignal);
    (void)!::write(GSignalFd, &byte, 1);
    errno = saved;
}

void PrintError(const QString& aText)
{
    std::fprintf(stderr, "sorvelinx: %s\n", aText.toUtf8().constData());
    std::fflush(stderr);
}

// Brings the program's front window up: a dialog it shows, else the main window.
void RaiseProgram(TMainForm* aForm)
{
    QWidget* window = QApplication::activeModalWidget();
    if (!window && aForm && aForm->isVisible())
        window = aForm;
    if (!window)
        return;
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

// Tells the running program to show itself; false when none answers.
bool AskRunningProgramToRaise(const QString& aServerName)
{
    // The other program may have the lock but not its server yet.
    QElapsedTimer timer;
    timer.start();
    do {
        QLocalSocket socket;
        socket.connectToServer(aServerName);
        if (socket.waitForConnected(1000)) {
            socket.write("raise\n");
            socket.waitForBytesWritten(1000);
            // The answer tells that the message was read before we go.
            socket.waitForReadyRead(3000);
            return true;
        }
        QThread::msleep(100);
    } while (timer.elapsed() < 3000);
    return false;
}

// SORVELINX_AUTO_LOGIN=1 presses the login dialog's default button once
// (unattended demos and tests; the dialog is pre-filled from the settings).
void StartAutoLogin(QObject* aParent)
{
    auto* timer = new QTimer(aParent);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || qobject_cast<QMessageBox*>(dialog))
            return;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->isDefault() && button->isEnabled()) {
                timer->stop();
                button->click();
                return;
            }
        }
    });
    timer->start();
}

// SORVELINX_SCREENSHOT=FILE saves a picture of the window once it is ready
// (the balance arrived, or 10 s passed) and closes it like its close button.
// SORVELINX_SCREENSHOT_TAB=CAPTION shows that tab first, and for a catalog
// tab waits for its covers (or 15 s more).
void StartScreenshot(TMainForm* aForm, const QString& aFile)
{
    auto* timer = new QTimer(aForm);
    timer->setInterval(100);
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    auto tabShown = std::make_shared<qint64>(-1);
    const QString tabCaption = qEnvironmentVariable("SORVELINX_SCREENSHOT_TAB");
    QObject::connect(timer, &QTimer::timeout, aForm, [=] {
        QTabWidget* tabs = aForm->MainTabControl;
        const bool balance = tabs->tabText(tabs->indexOf(aForm->BalanceTab)).startsWith(QStringLiteral("Balance:"));
        if (!aForm->isVisible() || (!balance && elapsed->elapsed() < 10000))
            return;
        if (!tabCaption.isEmpty()) {
            if (*tabShown < 0) {
                for (int i = 0; i < tabs->count(); ++i)
                    if (tabs->tabText(i).startsWith(tabCaption, Qt::CaseInsensitive))
                        tabs->setCurrentIndex(i);
                *tabShown = elapsed->elapsed();
            }
            // The covers of the shown albums come from the store meanwhile.
            bool covers = true;
            if (auto* catalog = qobject_cast<TCatalogFrame*>(TMainForm::FindTabFrame(tabs->currentWidget()))) {
                const TAlbumsModel* albums = catalog->AlbumsModel();
                covers = albums->rowCount() > 0 && !catalog->UpdatesPending();
                for (int row = 0; covers && row < albums->rowCount(); ++row)
                    covers = albums->Item(row).Header || albums->Item(row).Cover != 0;
            }
            if (!covers && elapsed->elapsed() - *tabShown < 15000)
                return;
        }
        timer->stop();
        // One more round of painting after the last change.
        QTimer::singleShot(1000, aForm, [=] {
            if (!aForm->grab().save(aFile))
                PrintError(QStringLiteral("cannot save the screenshot to ") + aFile);
            aForm->close();
        });
    });
    timer->start();
}

} // namespace

void CreateWindowDataObjects()
{
    CreateDataObjects();
    // The covers need the GUI; their thread reads the session's addresses.
    CoverData = new TCoverData;
}

void FreeWindowDataObjects()
{
    // The cover thread stops before the session and its addresses go.
    delete CoverData;
    CoverData = nullptr;
    FreeDataObjects();
}

void PrepareWebEngineSandbox()
{
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

int RunDesktopProgram(int aArgc, char** aArgv)
{
    PrepareWebEngineSandbox();
    RegisterWebSchemes();
    TSxApplication app(aArgc, aArgv);
    QApplication::setApplicationName(QStringLiteral("sorvelinx"));
    QGuiApplication::setDesktopFileName(QStringLiteral("sorvelinx"));
    // The program ends when the main window closes, not when a dialog does.
    QApplication::setQuitOnLastWindowClosed(false);

    // One process per application folder, before anything opens a database.
    const QString folder = TInstanceLock::DefaultAppFolder();
    const QString serverName = TInstanceLock::ServerName(folder);
    TInstanceLock lock;
    switch (lock.Acquire(folder)) {
    case TInstanceLock::ilAcquired:
        break;
    case TInstanceLock::ilBusy:
        if (AskRunningProgramToRaise(serverName))
            return pecSuccess;
        PrintError(folder + QStringLiteral(" is in use by sorvelinx-sync; start SorvelinX when it has finished"));
        QMessageBox::warning(nullptr, QStringLiteral("SorvelinX"),
                             QStringLiteral("Another SorvelinX program (sorvelinx-sync) is working with your data "
                                            "folder.\nStart SorvelinX again when it has finished."));
        return pecFolderBusy;
    case TInstanceLock::ilFailed:
        PrintError(QStringLiteral("cannot lock ") + folder + QStringLiteral(": ") + lock.ErrorText());
        ShowErrorBox(QStringLiteral("Cannot lock the folder \"%1\": %2").arg(folder, lock.ErrorText()));
        return pecStartFailed;
    }

    TMainForm* form = nullptr;
    bool closeRequested = false;

    // A second sorvelinx asks this one to come to the front.
    QLocalServer server;
    QLocalServer::removeServer(serverName); // left by a process that was killed; the lock is ours
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(serverName))
        PrintError(QStringLiteral("cannot listen for other instances: ") + server.errorString());
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
                socket->readAll();
                HandleMessage(lmtInfo, QStringLiteral("sorvelinx"),
                              QStringLiteral("Started again: the running window is brought to the front"));
                RaiseProgram(form);
                socket->write("ok\n");
            });
        }
    });

    // SIGTERM (a session that ends) and SIGINT (Ctrl-C) close the window
    // like its close button; a dialog open at that moment is cancelled.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        PrintError(QStringLiteral("cannot create the signal pipe"));
        return pecStartFailed;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    GSignalFd = fds[1];
    QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        char buffer[16];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
        closeRequested = true;
        while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            if (QApplication::activeModalWidget() == dialog)
                break;
        }
        if (form && form->isVisible())
            form->close();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    int exitCode = pecSuccess;
    StartModules();
    try {
        CreateWindowDataObjects();
        std::unique_ptr<TMainForm> mainForm(new TMainForm);
        form = mainForm.get();
        QObject::connect(form, &TMainForm::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        if (qEnvironmentVariable("SORVELINX_AUTO_LOGIN") == QLatin1String("1"))
            StartAutoLogin(&app);
        try {
            form->FormCreate(app.arguments().mid(1));
        } catch (...) {
            const QString text = ExceptionMessage(std::current_exception());
            HandleException(QStringLiteral("TMainForm.FormCreate"), 0);
            PrintError(text);
            ShowErrorBox(text);
            exitCode = pecStartFailed;
        }
        if (exitCode == pecSuccess && form->TerminateRequested()) {
            // Cancelled login: nothing else happens. A failed catalog update
            // has shown its message already.
            exitCode = form->AllowSaveState() ? pecStartFailed : pecSuccess;
        } else if (exitCode == pecSuccess && closeRequested) {
            form->FormClose();
        } else if (exitCode == pecSuccess) {
            const QString screenshot = qEnvironmentVariable("SORVELINX_SCREENSHOT");
            if (!screenshot.isEmpty())
                StartScreenshot(form, screenshot);
            form->show();
            app.exec();
        }
        form = nullptr;
        mainForm.reset();
    } catch (...) {
        const QString text = ExceptionMessage(std::current_exception());
        HandleException(QStringLiteral("Application"), 0);
        PrintError(text);
        ShowErrorBox(text);
        exitCode = pecStartFailed;
    }
    // Every page went with the main window: the browser writes the store's
    // cookies out now, while the application object still exists.
    ShutdownWebProfile();
    FreeWindowDataObjects();
    StopModules();

    GSignalFd = -1;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::close(fds[0]);
    ::close(fds[1]);
    return exitCode;
}
