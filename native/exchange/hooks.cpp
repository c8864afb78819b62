// The exchange floor's functions as the owners of the connections reach them.
#include "exchange/hooks.h"

#include "exchange/binding.h"
#include "exchange/sweep.h"

const ExchangeHooks kExchangeHooks = {
    dispatch_request,   leave_queue,
    cancel_queue_timer, queue_timer_fired,
    release_upstream,   table_park,
    table_unpark,       table_origin_counted,
    table_origin_gone,  table_tunnel_leaves_pool,
    table_report_lost,  sweep_arm,
};
