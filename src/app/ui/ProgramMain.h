// The desktop program's life: one process per application folder, the
// modules and data objects around the main window, SIGTERM and SIGINT
// closing the window like its close button.
#pragma once

// Exit codes of sorvelinx.
enum TProgramExitCode : int {
    pecSuccess = 0,          // closed, or the login was cancelled, or another window was raised
    pecStartFailed = 1,      // an error ended the start-up, or the catalog update failed
    pecFolderBusy = 4,       // sorvelinx-sync is working on the same folder
};

int RunDesktopProgram(int aArgc, char** aArgv);

// Before the application object: the web engine's sandbox cannot run as
// root, so it is switched off there (QTWEBENGINE_DISABLE_SANDBOX).
void PrepareWebEngineSandbox();

// The data objects of the desktop program: those of every program, then the
// cover cache. Freed in the reverse order.
void CreateWindowDataObjects();
void FreeWindowDataObjects();
