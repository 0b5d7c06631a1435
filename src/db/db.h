// The database layer: sessions, queries and stored-procedure calls in the shape of the Oracle
// data-access components, on PostgreSQL.
#pragma once

#include "db/dataset.h"
#include "db/errors.h"
#include "db/session.h"
#include "db/value.h"
