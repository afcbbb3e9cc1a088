/*
 * Holds the registered main-window interface in one file-local pointer, null until set.
 */
#include "base/ui/MainFormLinks.h"

namespace {
TMainFormLinks* GLinks = nullptr;
}

TMainFormLinks* MainFormLinks()
{
    return GLinks;
}

void SetMainFormLinks(TMainFormLinks* aLinks)
{
    GLinks = aLinks;
}
