// The table's upgrade_protocols: built at construction, freed with the table.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "http/upgrade_protocols.h"

// Builds *out from `protocols`: None (every protocol, left NULL) or a
// sequence of protocol names as str or bytes (tokens, without a version; at
// most kMaxUpgradeProtocols; an empty one lets no upgrade through). Names are
// kept lowercase; a name given twice counts once. 0, or -1 with TypeError or
// ValueError set (nothing is then left allocated).
int table_parse_upgrades(PyObject *protocols, UpgradeProtocols **out);

// Frees what table_parse_upgrades built.
void table_free_upgrades(UpgradeProtocols **protocols);
