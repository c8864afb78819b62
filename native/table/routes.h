// The routes of an upstream table: built from the `routes` argument, checked
// as a whole at construction, freed with the table.
#pragma once
#include "table/table.h"

// Builds table->routes from `routes` (None: no routes, every entry serves
// every request). Each route is a dict of "name", "host", "path", "entries",
// "preserve_host", "add_request_headers", "remove_request_headers",
// "remove_response_headers" and "upgrade" (default True); only "entries" is
// needed. 0, or -1 with
// TypeError or ValueError set (nothing is then left allocated).
int table_parse_routes(UpstreamTable *table, PyObject *routes);

// Frees what table_parse_routes built.
void table_free_routes(UpstreamTable *table);

// The route a request with this host field value (host_len 0: none) and
// target goes to: its index, or -1 when no route matches. Only called with
// routes set.
inline Py_ssize_t table_match_route(const UpstreamTable *table, const char *host,
                                    Py_ssize_t host_len, const char *target,
                                    Py_ssize_t target_len) {
    return match_route(table->routes, table->route_count, host, host_len, target, target_len);
}
