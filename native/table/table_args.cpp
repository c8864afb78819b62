/*
 * Sorts a constructor call's arguments into a TableArgs without judging their values. Names are
 * looked up in two tables: keyword-only values are stored by index as strong references, and
 * positional ones given by name are collected in a dict for the interpreter's parser, which
 * converts them together with the tuple. Flags are then tested for truth, and only after that are
 * a doubly given or an unknown name reported. This order decides which error a call with several
 * mistakes raises.
 */
#include "table/table_args.h"

namespace {

constexpr Py_ssize_t kPositional = 12;
constexpr Py_ssize_t kAll = kPositional + kKeywordOnlyCount;

// The parser matches names, format units and target pointers by position, so all three must keep
// one order. The closing null ends the list for it.
constexpr const char *kPositionalNames[kPositional + 1] = {
    "entries",       "via",       "scheme",   "policy",  "eject_failures",
    "eject_seconds", "eject_cap", "max_body", "on_lost", "max_waiting",
    "queue_timeout", "loop",      nullptr};

// In KeywordOnly order.
constexpr const char *kKeywordOnlyNames[kKeywordOnlyCount] = {
    "header_timeout",
    "body_timeout",
    "idle_timeout",
    "response_timeout",
    "upstream_idle_timeout",
    "retry_idempotent",
    "expect_continue",
    "linger",
    "linger_pause",
    "response_chunk_limit",
    "send_timeout",
    "on_wait",
    "routes",
    "upgrade",
    "tunnel_timeout",
    "body_memory",
    "access_log",
    "max_tunnels",
    "tunnel_close_grace",
    "upgrade_protocols",
    "body_buffer",
    "body_temp_dir",
    "on_spool_error",
    "clock",
    "weights",
    "hash_key",
    "date_header",
    "error_pages",
    "add_response_headers",
    "add_response_headers_always",
    "trusted_proxies",
    "request_id_header",
    "access_log_fields",
    "access_log_worker",
    "next_origin_tries",
    "on_next_origin",
    "add_request_headers",
    "waiting_memory",
    "linger_unread_only",
    "splice",
    "h2_max_streams",
    "h2_max_header_list",
    "h2_window",
    "h2_control_rate",
    "h2_header_table",
};

// Index of `key` among `count` names, or -1.
int name_index(PyObject *key, const char *const *names, Py_ssize_t count) {
    // For the keyword-only names the index doubles as the KeywordOnly value: "body_timeout" gives
    // 1, which is kBodyTimeout.
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyUnicode_EqualToUTF8(key, names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The flag arguments are tested for truth where the interpreter's parser
// converts them: after the others, before a name given twice or unknown.
int test_flag(const TableArgs &a, KeywordOnly k, int *flag) {
    // A flag not given keeps its default of 0. An explicit None counts as given and tests false.
    if (a.keyword[k] == nullptr) {
        return 0;
    }
    *flag = PyObject_IsTrue(a.keyword[k]);
    return *flag < 0 ? -1 : 0;
}

}  // namespace

TableArgs::~TableArgs() {
    // Only the keyword array owns references. Slots never filled are null, which Py_XDECREF
    // accepts.
    for (PyObject *value : keyword) {
        Py_XDECREF(value);
    }
}

int table_args_gather(TableArgs *a, PyObject *args, PyObject *kwds) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkwds = kwds != nullptr ? PyDict_GET_SIZE(kwds) : 0;
    // The limit is 12 + 45 = 57 arguments, counted over both kinds before any name is looked at.
    if (nargs + nkwds > kAll) {
        PyErr_Format(PyExc_TypeError, "function takes at most %zd %sarguments (%zd given)", kAll,
                     nargs == 0 ? "keyword " : "", nargs + nkwds);
        return -1;
    }
    if (nargs > kPositional) {
        PyErr_Format(PyExc_TypeError, "function takes at most %zd positional arguments (%zd given)",
                     kPositional, nargs);
        return -1;
    }
    // The positional ones given by name go to the parser below; a name
    // given by position too, and an unknown name, are reported after it.
    PyObject *named = nullptr;
    // Starts one past the last valid index, meaning no argument was given twice.
    Py_ssize_t twice = kPositional;
    PyObject *unknown = nullptr;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (kwds != nullptr && PyDict_Next(kwds, &pos, &key, &value)) {
        if (const int k = name_index(key, kKeywordOnlyNames, kKeywordOnlyCount); k >= 0) {
            // Stored at once as a strong reference, so the destructor releases it even if
            // gathering fails later.
            a->keyword[k] = Py_NewRef(value);
            continue;
        }
        const int p = name_index(key, kPositionalNames, kPositional);
        if (p < 0) {
            // The first unknown name is kept for the message; the key is borrowed from kwds.
            unknown = unknown != nullptr ? unknown : key;
            continue;
        }
        if (p < nargs) {
            // Keeps the lowest position. With two positional arguments, via= (1) and entries= (0)
            // leave 0, so 'entries' at position 1 is reported.
            twice = p < twice ? p : twice;
            continue;
        }
        // Made only when needed; the parser accepts null for no keywords.
        if (named == nullptr && (named = PyDict_New()) == nullptr) {
            return -1;
        }
        if (PyDict_SetItem(named, key, value) < 0) {
            Py_DECREF(named);
            return -1;
        }
    }
    // The units before the bar are required, and S demands bytes for via and scheme. Arguments
    // left out keep the defaults of TableArgs.
    const int parsed = PyArg_ParseTupleAndKeywords(
        args, named, "OSS|siddnOndO", const_cast<char **>(kPositionalNames), &a->entries, &a->via,
        &a->scheme, &a->policy, &a->eject_failures, &a->eject_seconds, &a->eject_cap, &a->max_body,
        &a->on_lost, &a->max_waiting, &a->queue_timeout, &a->loop);
    // The results stay valid without this dict, because the caller's args and kwds still hold the
    // objects.
    Py_XDECREF(named);
    if (!parsed || test_flag(*a, kRetryIdempotent, &a->retry_idempotent) < 0 ||
        test_flag(*a, kExpectContinue, &a->expect_continue) < 0 ||
        test_flag(*a, kUpgrade, &a->upgrade) < 0 ||
        test_flag(*a, kDateHeader, &a->date_header) < 0 ||
        test_flag(*a, kAddResponseHeadersAlways, &a->add_response_headers_always) < 0 ||
        test_flag(*a, kLingerUnreadOnly, &a->linger_unread_only) < 0 ||
        test_flag(*a, kSplice, &a->splice) < 0) {
        return -1;
    }
    if (twice < kPositional) {
        PyErr_Format(PyExc_TypeError,
                     "argument for function given by name ('%s') and position (%zd)",
                     kPositionalNames[twice], twice + 1);
        return -1;
    }
    if (unknown != nullptr) {
        PyErr_Format(PyExc_TypeError, "this function got an unexpected keyword argument '%U'",
                     unknown);
        return -1;
    }
    return 0;
}
