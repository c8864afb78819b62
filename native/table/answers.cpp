// The answers' settings of a table, from their Python form: date_header,
// error_pages, add_response_headers and add_response_headers_always, and
// add_request_headers, the same for forwarded requests. Every
// list lives in one block of its own, freed with the table.
#include <cstring>

#include "table/settings.h"
#include "table/table_args.h"

namespace {

// A pair of bytes from a sequence of pairs, or an error naming `what`.
int bytes_pair(PyObject *pair, const char *what, PyObject **first, PyObject **second) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        !PyBytes_Check(PyTuple_GET_ITEM(pair, 0)) || !PyBytes_Check(PyTuple_GET_ITEM(pair, 1))) {
        PyErr_Format(PyExc_TypeError, "%s", what);
        return -1;
    }
    *first = PyTuple_GET_ITEM(pair, 0);
    *second = PyTuple_GET_ITEM(pair, 1);
    return 0;
}

char *put_text_of(char *text, PyObject *bytes, bool lower) {
    const char *p = PyBytes_AS_STRING(bytes);
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    for (Py_ssize_t k = 0; k < n; k++) {
        const char c = p[k];
        text[k] = lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return text + n;
}

// What one list of added fields is called and how its fields are judged.
struct AddedList {
    const char *key;      // add_response_headers, add_request_headers
    const char *refusal;  // the TypeError's text
    const char *(*problem)(const char *name, ssize name_len, const char *value, ssize value_len);
};

constexpr AddedList kResponseFields = {
    "add_response_headers", "add_response_headers must be a list of (name, value) bytes pairs",
    added_response_field_problem};
constexpr AddedList kRequestFields = {
    "add_request_headers", "add_request_headers must be a list of (name, value) bytes pairs",
    added_request_field_problem};

// One list of added fields: None, or a sequence of (name, value) bytes
// pairs, into one block (names lowercased) at *out, `count` of them.
int parse_added(const AddedList &list, PyObject *given, RouteField **out, Py_ssize_t *out_count) {
    if (given == Py_None) {
        return 0;
    }
    if (PyBytes_Check(given) || PyUnicode_Check(given) || PyDict_Check(given)) {
        PyErr_SetString(PyExc_TypeError, list.refusal);
        return -1;
    }
    PyObject *pairs = PySequence_Tuple(given);
    if (pairs == nullptr) {
        return -1;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(pairs);
    size_t size = static_cast<size_t>(count) * sizeof(RouteField);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = nullptr;
        PyObject *value = nullptr;
        if (bytes_pair(PyTuple_GET_ITEM(pairs, i), list.refusal, &name, &value) < 0) {
            Py_DECREF(pairs);
            return -1;
        }
        if (const char *problem = list.problem(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name),
                                               PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))) {
            PyErr_Format(PyExc_ValueError, "%s: %R %s", list.key, name, problem);
            Py_DECREF(pairs);
            return -1;
        }
        size += static_cast<size_t>(PyBytes_GET_SIZE(name) + PyBytes_GET_SIZE(value));
    }
    auto *block = static_cast<char *>(PyMem_Malloc(size + 1));
    if (block == nullptr) {
        Py_DECREF(pairs);
        PyErr_NoMemory();
        return -1;
    }
    auto *fields = reinterpret_cast<RouteField *>(block);
    char *text = block + static_cast<size_t>(count) * sizeof(RouteField);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs, i), 0);
        PyObject *value = PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs, i), 1);
        const char *n = text;
        text = put_text_of(text, name, true);
        const char *v = text;
        text = put_text_of(text, value, false);
        fields[i] = {n, PyBytes_GET_SIZE(name), v, PyBytes_GET_SIZE(value)};
    }
    Py_DECREF(pairs);
    *out = fields;
    *out_count = count;
    return 0;
}

// One page: a status the proxy answers with, and (content_type, body) bytes;
// the type is a field value of visible ASCII and spaces.
int check_page(PyObject *key, PyObject *value, unsigned *status, PyObject **type, PyObject **body) {
    if (!PyLong_Check(key) || PyBool_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "error_pages: the keys must be status codes (int)");
        return -1;
    }
    const long code = PyLong_AsLong(key);
    if (code == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (code < 0 || code > 999 || !is_proxy_answer_status(static_cast<unsigned>(code))) {
        PyErr_Format(PyExc_ValueError,
                     "error_pages: %R is not a status the proxy answers with (400, 404, 408, 413, "
                     "417, 431, 500, 501, 502, 503, 504)",
                     key);
        return -1;
    }
    *status = static_cast<unsigned>(code);
    if (bytes_pair(value, "error_pages: each page must be a (content_type, body) pair of bytes",
                   type, body) < 0) {
        return -1;
    }
    const char *what = settings_forbidden_byte(*type, true);
    if (what != nullptr || PyBytes_GET_SIZE(*type) == 0) {
        PyErr_Format(PyExc_ValueError, "error_pages: the content type of %R %s", key,
                     what != nullptr ? what : "is empty");
        return -1;
    }
    const char *t = PyBytes_AS_STRING(*type);
    if (t[0] == ' ' || t[PyBytes_GET_SIZE(*type) - 1] == ' ') {
        PyErr_Format(PyExc_ValueError,
                     "error_pages: the content type of %R starts or ends with a space", key);
        return -1;
    }
    return 0;
}

// error_pages: None, or a dict {status: (content_type, body)}.
int parse_pages(AnswerSettings *s, PyObject *given) {
    if (given == Py_None) {
        return 0;
    }
    if (!PyDict_Check(given)) {
        PyErr_SetString(PyExc_TypeError,
                        "error_pages must be a dict {status: (content_type, body)}, or None");
        return -1;
    }
    const Py_ssize_t count = PyDict_GET_SIZE(given);
    size_t size = static_cast<size_t>(count) * sizeof(ErrorPage);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(given, &pos, &key, &value)) {
        unsigned status = 0;
        PyObject *type = nullptr;
        PyObject *body = nullptr;
        if (check_page(key, value, &status, &type, &body) < 0) {
            return -1;
        }
        size += static_cast<size_t>(PyBytes_GET_SIZE(type) + PyBytes_GET_SIZE(body));
    }
    auto *block = static_cast<char *>(PyMem_Malloc(size + 1));
    if (block == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    auto *pages = reinterpret_cast<ErrorPage *>(block);
    char *text = block + static_cast<size_t>(count) * sizeof(ErrorPage);
    pos = 0;
    Py_ssize_t i = 0;
    // Checked above, and a dict of ints and tuples of bytes runs no code
    // while it is walked: the same entries come again.
    while (PyDict_Next(given, &pos, &key, &value) && i < count) {
        PyObject *type = PyTuple_GET_ITEM(value, 0);
        PyObject *body = PyTuple_GET_ITEM(value, 1);
        ErrorPage &p = pages[i++];
        p.status = static_cast<unsigned>(PyLong_AsLong(key));
        p.content_type = text;
        p.content_type_len = PyBytes_GET_SIZE(type);
        text = put_text_of(text, type, false);
        p.body = text;
        p.body_len = PyBytes_GET_SIZE(body);
        text = put_text_of(text, body, false);
    }
    s->pages = pages;
    s->page_count = i;
    return 0;
}

}  // namespace

int settings_parse_answers(TableSettings *s, const TableArgs &a) {
    AnswerSettings &ans = s->answers;
    ans.date_header = a.date_header;
    ans.added_always = a.add_response_headers_always;
    ans.date = HttpDateCache{};
    return parse_added(kResponseFields, a.get(kAddResponseHeaders), &ans.added, &ans.added_count) <
                       0 ||
                   parse_added(kRequestFields, a.get(kAddRequestHeaders), &ans.added_request,
                               &ans.added_request_count) < 0 ||
                   parse_pages(&ans, a.get(kErrorPages)) < 0
               ? -1
               : 0;
}
