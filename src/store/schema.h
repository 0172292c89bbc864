#pragma once

#include "base/status.h"
#include "store/database.h"

namespace vigla {

// The version the schema below brings a database to (PRAGMA user_version).
int SchemaVersion();

// Brings the database up to SchemaVersion, one migration at a time, each in
// a transaction of its own with the version it reaches. A database of a
// newer version is refused (kInvalidArgument), not touched: a downgraded
// agent must not write tables it does not know.
Status MigrateSchema(Database& db);

}  // namespace vigla
