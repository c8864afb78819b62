// The exchange floor's hooks (table/exchange_hooks.h), set in the module's
// state by its exec slot and so on every table.
#pragma once
#include "table/exchange_hooks.h"

extern const ExchangeHooks kExchangeHooks;
