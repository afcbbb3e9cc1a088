// Icons: the desktop's icon theme first, our own SVG from the resources when
// the theme has none, so the program looks right with or without a theme.
#pragma once

#include <QIcon>
#include <QString>

// aThemeName: a freedesktop icon name ("media-playback-start"), may be empty;
// aResource: our fallback (":/icons/play.svg").
QIcon ThemedIcon(const QString& aThemeName, const QString& aResource);
