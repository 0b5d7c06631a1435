// The export service's store of settings and shared state: the settings read at service start, the
// journal, and the pool of database sessions.
#pragma once

#include "common/OraUtilsUnit_Journal.h"
#include "common/OraUtilsUnit_Pool.h"
#include "common/OraUtilsUnit_Settings.h"
