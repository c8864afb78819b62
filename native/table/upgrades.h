// The table's upgrade_protocols: built at construction, freed with the table.
#pragma once
#include "table/table.h"

// Builds table->upgrade_protocols from `protocols`: None (every protocol, left
// NULL) or a sequence of protocol names as str or bytes (tokens, without a
// version; at most kMaxUpgradeProtocols; an empty one lets no upgrade
// through). Names are kept lowercase; a name given twice counts once.
// 0, or -1 with TypeError or ValueError set (nothing is then left allocated).
int table_parse_upgrades(UpstreamTable *table, PyObject *protocols);

// Frees what table_parse_upgrades built.
void table_free_upgrades(UpstreamTable *table);
