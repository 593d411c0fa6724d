// The database steps of start-up in their order.
#pragma once

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// Every migration step, then the thread backfill and the SMTP host fill; the first failure stops.
Status run_database_migrations(Db& db);

}  // namespace lunaro
