/*
 * Takes the theme's icon when one is named and present, otherwise the resource icon.
 */
#include "base/ui/Icons.h"

QIcon ThemedIcon(const QString& aThemeName, const QString& aResource)
{
    if (!aThemeName.isEmpty() && QIcon::hasThemeIcon(aThemeName))
        return QIcon::fromTheme(aThemeName);
    return QIcon(aResource);
}
