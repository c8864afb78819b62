// Placeholder until the upstream side lands.
#include "upstream/relay.h"
