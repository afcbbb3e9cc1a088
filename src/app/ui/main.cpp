// sorvelinx: the desktop program.
#include "app/ui/ProgramMain.h"

int main(int argc, char** argv)
{
    return RunDesktopProgram(argc, argv);
}
