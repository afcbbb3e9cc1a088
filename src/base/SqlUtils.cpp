/*
 * Reads SQLite column text as Unicode and finds result columns by name, raising an error when none
 * matches.
 */
#include "base/SqlUtils.h"

#include "log/Exception.h"
#include "log/Format.h"

#include <strings.h>

QString ColumnText(const SQLite::Column& aColumn)
{
    if (aColumn.isNull())
        return QString();
    const char* text = aColumn.getText(); // converts first, then the length is right
    return QString::fromUtf8(text, aColumn.getBytes());
}

int ColumnIndex(const SQLite::Statement& aStatement, const char* aName)
{
    const int count = aStatement.getColumnCount();
    for (int i = 0; i < count; ++i) {
        const char* name = aStatement.getColumnName(i);
        // strcasecmp compares ASCII case only; a column with no name is skipped.
        if (name && strcasecmp(name, aName) == 0)
            return i;
    }
    throw Exception(Format(QStringLiteral("Field '%s' not found"), {aName}));
}
