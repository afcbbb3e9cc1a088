// Helpers of the catalog module around its SQLite statements (internal).
#pragma once

#include <QDate>
#include <QString>
#include <cstdint>
#include <memory>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>

namespace catalogsql {

// A date column: "yyyy-MM-dd" text (a time after it is ignored) or a day
// number; anything else gives a null date.
QDate ColumnDate(const SQLite::Column& aColumn);

struct TVersionRow {
    uint32_t Structure = 0;
    uint32_t Data = 0;
};
// The version row of a catalog file. Raises when the table or the row is
// missing or a number is not a non-negative 32-bit value.
TVersionRow ReadVersionRow(SQLite::Database& aDatabase);
// Opens an existing file read-write; never creates one.
std::unique_ptr<SQLite::Database> OpenCatalogFile(const QString& aPath);

} // namespace catalogsql
