// Reading and running SQLiteCpp statements with Qt values; the catalog and
// the user database share these.
#pragma once

#include <QString>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

// A text column as Unicode; NULL gives an empty text.
QString ColumnText(const SQLite::Column& aColumn);
// The index of a result column, its name compared without case; raises
// "Field '<name>' not found".
int ColumnIndex(const SQLite::Statement& aStatement, const char* aName);

// Resets a statement when the scope ends, so that a failed or abandoned run
// never leaves a cached statement busy.
class TStatementReset {
public:
    explicit TStatementReset(SQLite::Statement& aStatement) : FStatement(aStatement) {}
    ~TStatementReset() { FStatement.tryReset(); }
    TStatementReset(const TStatementReset&) = delete;
    TStatementReset& operator=(const TStatementReset&) = delete;

private:
    SQLite::Statement& FStatement;
};
