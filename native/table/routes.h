// The routes of an upstream table: built from the `routes` argument, checked
// as a whole at construction, freed with the table.
#pragma once
#include "table/table.h"

// Builds table->routes from `routes` (None: no routes, every entry serves
// every request). Each route is a dict of "name", "host", "path", "entries",
// "preserve_host", "add_request_headers", "remove_request_headers",
// "remove_response_headers", "add_response_headers" and "upgrade" (default True); only "entries" is
// needed. 0, or -1 with
// TypeError or ValueError set (nothing is then left allocated).
int table_parse_routes(UpstreamTable *table, PyObject *routes);

// Frees what table_parse_routes built.
void table_free_routes(UpstreamTable *table);

// Answers of table_route_request besides a route's index.
inline constexpr Py_ssize_t kNoRoute = -1;       // no route matches: 404
inline constexpr Py_ssize_t kRouteRefused = -2;  // not a host, or a target above the root: 400

// The route a request with this Host field value (host_len 0: none) and
// origin-form target goes to, matched by its route key (http/route_key.h):
// 0 with *route set to its index, kNoRoute or kRouteRefused; or -1 with
// MemoryError. Only called with routes set. The request's bytes are left as
// they came.
int table_route_request(UpstreamTable *table, const char *host, Py_ssize_t host_len,
                        const char *target, Py_ssize_t target_len, Py_ssize_t *route);
