// Slot lists, method tables and type specifications of the three classes.
#include "module/types.h"

#include "edge/callbacks.h"
#include "exchange/binding.h"
#include "exchange/pool_control.h"
#include "exchange/sweep.h"
#include "headers/request_headers.h"
#include "table/access_log.h"
#include "table/table.h"
#include "upstream/connection.h"

namespace {

// HAVE_GC obliges a type to provide tp_traverse. The records need it because they hold strong
// references in a ring: EdgeProtocol.upstream and UpstreamConnection.client point at each other
// while bound, and reference counting alone cannot free such a pair. Py_TPFLAGS_BASETYPE is left
// out, so Python code cannot subclass the three classes and an instance has exactly the layout of
// its record.
constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// Each class doc starts with its signature and the "--" line: the interpreter
// serves that part as __text_signature__ (so help() and inspect.signature()
// show it) and strips it from __doc__.
constexpr char kTableDoc[] =
    "UpstreamTable(entries, via, scheme, policy='ewma', eject_failures=3, eject_seconds=5.0,"
    " eject_cap=60.0, max_body=8388608, on_lost=None, max_waiting=1024, queue_timeout=30.0,"
    " loop=None, *, header_timeout=None, body_timeout=None, idle_timeout=None,"
    " response_timeout=None, upstream_idle_timeout=None, retry_idempotent=False,"
    " expect_continue=False, linger=None, linger_pause=None, response_chunk_limit=4096,"
    " send_timeout=None, on_wait=None, routes=None, upgrade=False, tunnel_timeout=None,"
    " body_memory=None, access_log=None, max_tunnels=None, tunnel_close_grace=None,"
    " upgrade_protocols=None, body_buffer=None, body_temp_dir=None, on_spool_error=None,"
    " clock=None, weights=None, hash_key=None,"
    " date_header=False, error_pages=None, add_response_headers=None,"
    " add_response_headers_always=False, trusted_proxies=None, request_id_header=None,"
    " access_log_fields=None, access_log_worker=None, next_origin_tries=None,"
    " on_next_origin=None, add_request_headers=None,"
    " waiting_memory=None, linger_unread_only=False, splice=False, h2_max_streams=None,"
    " h2_max_header_list=None, h2_window=None, h2_control_rate=None, h2_header_table=None)"
    "\n--\n\n"
    "The compiled upstream table: origins, health, and open sockets.";
// The text before "(" must equal the last part of the dotted name in edge_protocol_spec. Otherwise
// the interpreter finds no signature and leaves the whole string in __doc__. edge_new parses the
// real arguments, so a change there has to be repeated here by hand.
constexpr char kEdgeDoc[] =
    "EdgeProtocol(table, *, proxy_protocol=False)\n--\n\n"
    "The listening side of the native proxy: one client connection.";
// `index` is the origin's position in the table's entries, the same numbering that
// set_connecting() and hold() take.
constexpr char kUpstreamDoc[] =
    "UpstreamConnection(table, index)\n--\n\n"
    "One pre-warmed connection to an origin.";

// The flags tell the interpreter which C signature to call, so they must match the function behind
// each cast: METH_NOARGS and plain METH_VARARGS pass two arguments, METH_KEYWORDS adds a third or
// fourth. The detour through void (*)() only keeps the compiler from warning about the mismatched
// function type. take_access_log and hold use METH_FASTCALL alone, so they refuse keyword
// arguments. Method objects keep pointers into this array, which therefore needs static storage,
// and the null row ends it.
PyMethodDef table_methods[] = {
    {"connections", table_connections, METH_NOARGS,
     PyDoc_STR("connections() -> int: upstream connections currently established.")},
    {"stats", table_stats, METH_NOARGS, PyDoc_STR("stats() -> dict[str, int]: live counters.")},
    {"counters", table_counters, METH_NOARGS,
     PyDoc_STR("counters() -> dict[str, int]: events counted since the table was made.")},
    {"close", table_close, METH_NOARGS,
     PyDoc_STR("close() -> None: close every client and upstream connection.")},
    {"drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_drain)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("drain(grace=1.0) -> int: close every client after its response and keep-alive "
               "clients idle for grace seconds; the client connections still open.")},
    {"set_connecting",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_set_connecting)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_connecting(index, count, *, error=None) -> None: connects to upstream\n"
               "`index` under way.\n\n"
               "Each connection made for the upstream counts it down by one. While it is\n"
               "above 0, requests for an upstream without an established\n"
               "connection wait in its queue for the next one instead of getting 502; 0 for\n"
               "an upstream without connections answers its waiting clients with 502, whose\n"
               "proxy-status error is `error` (a token such as 'tls_certificate_error')\n"
               "when given, else destination_unavailable.")},
    {"take_access_log",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_take_access_log)),
     METH_FASTCALL,
     PyDoc_STR("take_access_log(format=None, /) -> list[tuple] | bytes: the exchanges recorded\n"
               "since the last take (access_log=N); the batch is emptied. Without a format,\n"
               "each as a tuple (time, client, method, target, protocol, status, sent,\n"
               "received, duration, origin, error, ending, route); with 'text' or 'json',\n"
               "written as access log lines in one bytes object.")},
    {"metrics", table_metrics, METH_NOARGS,
     PyDoc_STR("metrics() -> dict: responses by status, the proxy's own answers by error,\n"
               "the duration histogram, bytes in and out, dropped log records and per\n"
               "upstream requests, failures, ejections and connections; with routes, requests\n"
               "by route name.")},
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_hold)), METH_FASTCALL,
     PyDoc_STR("hold(index, held) -> None: while held, upstream `index` is not chosen; its\n"
               "idle connections close at once, busy ones when their exchange ends, and\n"
               "its waiting clients get 502.")},
    {nullptr, nullptr, 0, nullptr},
};

// No Py_tp_init is listed, so construction happens entirely in table_new; the inherited
// object.__init__ tolerates the extra arguments because tp_new is overridden, and calling __init__
// again cannot reset a live table. Instances of a type made from a spec own a reference to that
// type, which the dealloc function is responsible for dropping.
PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char *>(kTableDoc)},
    {Py_tp_new, reinterpret_cast<void *>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(table_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(table_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(table_clear)},
    {Py_tp_methods, table_methods},
    {0, nullptr},
};

// Apart from _on_queue_timeout these are the callbacks asyncio looks up by name, so renaming one
// breaks the event loop's calls. connection_made comes first and connection_lost last. get_buffer
// and buffer_updated form the buffered receive path, data_received the plain one. METH_O hands
// over the single argument directly: transport, exception or None, bytes, size hint or byte count.
// _on_queue_timeout takes nothing, which suits a call_later() callback scheduled without
// arguments.
PyMethodDef edge_methods[] = {
    {"connection_made", edge_connection_made, METH_O, nullptr},
    {"connection_lost", edge_connection_lost, METH_O, nullptr},
    {"_on_queue_timeout", edge_on_queue_timeout, METH_NOARGS, nullptr},
    {"data_received", edge_data_received, METH_O, nullptr},
    {"get_buffer", edge_get_buffer, METH_O, nullptr},
    {"buffer_updated", edge_buffer_updated, METH_O, nullptr},
    {"eof_received", edge_eof_received, METH_NOARGS, nullptr},
    {"pause_writing", edge_pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", edge_resume_writing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The two buffer slots let the protocol object itself be exported as memory. offer_start and
// offer_len describe the range lent out and offer_exports counts the live views; under the buffer
// protocol that memory must stay valid and in place until the matching release.
PyType_Slot edge_slots[] = {
    {Py_tp_doc, const_cast<char *>(kEdgeDoc)},
    {Py_tp_new, reinterpret_cast<void *>(edge_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(edge_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(edge_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(edge_clear)},
    {Py_tp_methods, edge_methods},
    {Py_bf_getbuffer, reinterpret_cast<void *>(edge_bf_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void *>(edge_bf_releasebuffer)},
    {0, nullptr},
};

// The asyncio callbacks again, without a queue timer, since clients wait for origins and not the
// reverse. Here pause_writing and resume_writing concern bytes going to the origin; in
// edge_methods they concern bytes going to the client.
PyMethodDef upstream_methods[] = {
    {"connection_made", upstream_connection_made, METH_O, nullptr},
    {"connection_lost", upstream_connection_lost, METH_O, nullptr},
    {"data_received", upstream_data_received, METH_O, nullptr},
    {"get_buffer", upstream_get_buffer, METH_O, nullptr},
    {"buffer_updated", upstream_buffer_updated, METH_O, nullptr},
    {"eof_received", upstream_eof_received, METH_NOARGS, nullptr},
    {"pause_writing", upstream_pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", upstream_resume_writing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Members are read straight from the record at the given offset, with no getter in between. The
// type code must therefore match the field's C type: `responses` is a Py_ssize_t and needs
// Py_T_PYSSIZET, and changing one without the other would read the wrong number of bytes.
PyMemberDef upstream_members[] = {
    {"responses", Py_T_PYSSIZET, offsetof(UpstreamConnection, responses), Py_READONLY,
     PyDoc_STR("Responses completed on this connection.")},
    {"closed_by_proxy", Py_T_INT, offsetof(UpstreamConnection, closed_by_proxy), Py_READONLY,
     PyDoc_STR("1 when the proxy ended the connection for a reason of its own (idle,\n"
               "its client gone, a time-out, the origin held out, a tunnel's end),\n"
               "not the origin.")},
    {"left_pool", Py_T_INT, offsetof(UpstreamConnection, pool.left), Py_READONLY,
     PyDoc_STR("1 once the connection became a tunnel that left its pool (max_tunnels):\n"
               "its loss was reported then, and its end is not reported again.")},
    {nullptr, 0, 0, 0, nullptr},
};

// Differs from edge_slots in kind only by Py_tp_members, which gives Python code its read-only
// view of the connection.
PyType_Slot upstream_slots[] = {
    {Py_tp_doc, const_cast<char *>(kUpstreamDoc)},
    {Py_tp_new, reinterpret_cast<void *>(upstream_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(upstream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(upstream_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(upstream_clear)},
    {Py_tp_methods, upstream_methods},
    {Py_tp_members, upstream_members},
    {Py_bf_getbuffer, reinterpret_cast<void *>(upstream_bf_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void *>(upstream_bf_releasebuffer)},
    {0, nullptr},
};

}  // namespace

// The interpreter splits the dotted name at its last dot into __module__ and __name__. The 0 is
// the item size: instances have a fixed size.
PyType_Spec upstream_table_spec = {
    "pellix._native._edge.UpstreamTable", sizeof(UpstreamTable), 0, kTypeFlags, table_slots,
};

// The default tp_alloc returns zeroed memory, so a field whose empty value is not 0, such as
// upstream_index with -1 for none, has to be set by edge_new.
PyType_Spec edge_protocol_spec = {
    "pellix._native._edge.EdgeProtocol", sizeof(EdgeProtocol), 0, kTypeFlags, edge_slots,
};

// sizeof follows the record when fields are added, but a new strong reference also has to be
// handled in upstream_traverse, upstream_clear and upstream_dealloc.
PyType_Spec upstream_connection_spec = {
    "pellix._native._edge.UpstreamConnection",
    sizeof(UpstreamConnection),
    0,
    kTypeFlags,
    upstream_slots,
};

// With these flags the function receives an array of values, the positional count and a tuple of
// keyword names, whose values follow the positional ones. The docstring has no "--" line, so its
// signature stays part of __doc__.
PyMethodDef module_methods[] = {
    {"request_headers",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(request_headers)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("request_headers(inbound, *, client, scheme, via) -> list[tuple[bytes, bytes]]\n\n"
               "The outbound request headers for one forwarded request, in a single pass.")},
    {nullptr, nullptr, 0, nullptr},
};
