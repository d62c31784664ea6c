// The report store on PostgreSQL (libpq): the same tables and columns as on SQLite, created
// and migrated under an advisory lock so that several instances may start together on one
// database. Ids come from the table's identity sequence, so instances never collide.
#pragma once

#include <memory>
#include <string>

#include "Store.h"

namespace reportservice {

// `uri`: a libpq connection URI. The password may be in it, in PGPASSWORD or in the password
// file (PGPASSFILE, ~/.pgpass), as libpq reads them. A connection that breaks is made again on
// the next use; until then the store answers kUnavailable.
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, std::string& error);

}  // namespace reportservice
