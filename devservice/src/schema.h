#pragma once

#include "db.h"

namespace velmora::devservice {

// Creates the tables when missing; safe to call on every open.
void createSchema(Db& db);

}  // namespace velmora::devservice
