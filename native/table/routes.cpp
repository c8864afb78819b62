// The routes of an upstream table, from their Python form.
//
// Every route is checked before anything is kept: a bad one refuses the
// table with a message naming it as routes[i]. Each route's strings and
// arrays live in one block of its own, freed with the table.
#include "table/routes.h"

#include <cstdarg>
#include <cstring>

#include "http/route_key.h"
#include "http/syntax.h"
#include "http1/added_fields.h"

namespace {

// Turns a Python sequence of dicts into a table's array of routes, and later picks the route for a
// request. table_parse_routes takes the dicts one at a time: read_route checks a dict and collects
// its values in a Given, then build_route copies them into a single block owned by that route. The
// checks must come first, because build_route reads the Python objects through unchecked macros.
// table_free_routes undoes this work and also serves as the cleanup when a later route fails.
// table_route_request reads the finished routes, with a scratch buffer on the table for paths that
// have to be rewritten before matching.
constexpr const char *kRouteKeys[] = {
    "name",
    "host",
    "path",
    "entries",
    "preserve_host",
    "add_request_headers",
    "remove_request_headers",
    "remove_response_headers",
    "add_response_headers",
    "upgrade",
};

// ValueError (or `type`) "routes[i]: <message>". Always -1.
int route_error(PyObject *type, Py_ssize_t i, const char *format, ...) {
    va_list va;
    va_start(va, format);
    PyObject *message = PyUnicode_FromFormatV(format, va);
    va_end(va);
    if (message != nullptr) {
        PyErr_Format(type, "routes[%zd]: %U", i, message);
        Py_DECREF(message);
    }
    return -1;
}

// Upper case passes here because build_route lowercases the host when it copies it.
bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Dot-separated non-empty labels of letters, digits, "-" and "_".
bool is_host_name(const char *p, Py_ssize_t n) {
    // The length test comes first since the other two read p[0] and p[n - 1]. Refusing a dot at
    // the end also keeps the look-ahead p[i + 1] in the loop within the n bytes.
    if (n == 0 || p[0] == '.' || p[n - 1] == '.') {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        // A dot is fine unless another follows, so "a..b" fails at i = 1. A "*" is not a name
        // byte, so a wildcard is refused anywhere but in the prefix that check_host strips.
        if (c == '.' ? p[i + 1] == '.' : !is_name_byte(c)) {
            return false;
        }
    }
    return true;
}

// "[" hex digits, ":" and "." "]", with at least one ":".
bool is_ipv6_literal(const char *p, Py_ssize_t n) {
    // Four bytes is the shortest literal, "[::]".
    if (n < 4 || p[0] != '[' || p[n - 1] != ']') {
        return false;
    }
    bool colon = false;
    for (Py_ssize_t i = 1; i < n - 1; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        // Setting bit 0x20 folds "A" to "F" onto "a" to "f": 'F' is 0x46 and becomes 0x66.
        const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        if (!hex && c != ':' && c != '.') {
            return false;
        }
        colon = colon || c == ':';
    }
    return colon;
}

// A route's values, checked, as the block is filled from them. Tuples, so
// nothing can change them between the check and the copy.
struct Given {
    // The pointers start out null so that the destructor works on a Given that read_route left
    // half filled.
    PyObject *name = nullptr;             // borrowed bytes or null
    PyObject *host = nullptr;             // borrowed bytes or null
    PyObject *path = nullptr;             // borrowed bytes or null
    PyObject *entries = nullptr;          // strong tuple
    PyObject *add = nullptr;              // strong tuple of 2-tuples, or null
    PyObject *remove_request = nullptr;   // strong tuple, or null
    PyObject *remove_response = nullptr;  // strong tuple, or null
    PyObject *add_response = nullptr;     // strong tuple of 2-tuples, or null
    int preserve_host = 0;
    int upgrade = 1;
    // Releases the tuples on success and on failure alike, as each Given lives for one round of
    // the loop in table_parse_routes. Pass it by reference or pointer: a copy would release the
    // same tuples twice.
    ~Given() {
        Py_XDECREF(entries);
        Py_XDECREF(add);
        Py_XDECREF(remove_request);
        Py_XDECREF(remove_response);
        Py_XDECREF(add_response);
    }
};

// `value` as optional bytes: null for None or absent. 0, or -1.
int optional_bytes(Py_ssize_t i, const char *key, PyObject *value, PyObject **out) {
    *out = nullptr;
    // A key set to None means the same as a key left out.
    if (value == nullptr || value == Py_None) {
        return 0;
    }
    if (!PyBytes_Check(value)) {
        return route_error(PyExc_TypeError, i, "%s must be bytes or None", key);
    }
    *out = value;
    return 0;
}

// A list of `key` as a tuple, or null for None or absent. 0, or -1.
int optional_tuple(Py_ssize_t i, const char *key, PyObject *value, PyObject **out) {
    *out = nullptr;
    if (value == nullptr || value == Py_None) {
        return 0;
    }
    // These types can be iterated too, so PySequence_Tuple would accept them and give nonsense:
    // b"ab" would become (97, 98).
    if (PyBytes_Check(value) || PyUnicode_Check(value) || PyDict_Check(value)) {
        return route_error(PyExc_TypeError, i, "%s must be a list", key);
    }
    *out = PySequence_Tuple(value);
    // A failure here keeps the exception raised by the conversion, without the routes[i] prefix.
    return *out == nullptr ? -1 : 0;
}

// Accepts exactly the three shapes that build_route can tell apart by their first byte: "[" for a
// literal, "*" for a wildcard, anything else for a plain name. The tests run from the most
// specific mistake to the general one, so that the message fits.
int check_host(Py_ssize_t i, PyObject *host) {
    const char *p = PyBytes_AS_STRING(host);
    const Py_ssize_t n = PyBytes_GET_SIZE(host);
    // A lone "*" gets its own message because None is the one spelling for any host.
    if (n == 0 || (n == 1 && p[0] == '*')) {
        return route_error(PyExc_ValueError, i, "host %R: use None for any host", host);
    }
    // Must come before the search for ":", which would otherwise refuse every IPv6 literal as a
    // host with a port.
    if (p[0] == '[') {
        return is_ipv6_literal(p, n)
                   ? 0
                   : route_error(PyExc_ValueError, i, "host %R: not an [IPv6] literal", host);
    }
    if (std::memchr(p, ':', static_cast<size_t>(n)) != nullptr) {
        return route_error(PyExc_ValueError, i,
                           "host %R: leave out the port (hosts are matched without it)", host);
    }
    // At least one byte must follow "*.", so b"*." is no wildcard and then fails as a name. For
    // b"*.example.com" the name check sees "example.com".
    const bool wildcard = n > 2 && p[0] == '*' && p[1] == '.';
    if (!(wildcard ? is_host_name(p + 2, n - 2) : is_host_name(p, n))) {
        return route_error(PyExc_ValueError, i,
                           "host %R: expected a name like b'api.example.com', a wildcard like "
                           "b'*.example.com', an [IPv6] literal, or None for any host",
                           host);
    }
    return 0;
}

// Accepts a path prefix only in the form in which request paths are compared. A prefix such as
// b"/a/../b" passes the byte checks and is refused by the last step.
int check_path(Py_ssize_t i, PyObject *path) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(path));
    const Py_ssize_t n = PyBytes_GET_SIZE(path);
    if (n == 0 || p[0] != '/') {
        return route_error(PyExc_ValueError, i, "path %R must start with '/'", path);
    }
    for (Py_ssize_t k = 0; k < n; k++) {
        // The range leaves out space, control bytes, DEL and everything above ASCII. "?" and "#"
        // would end the path, so they cannot be part of a prefix.
        if (p[k] < 0x21 || p[k] > 0x7e || p[k] == '?' || p[k] == '#') {
            return route_error(PyExc_ValueError, i,
                               "path %R: visible ASCII only, without '?' or '#'", path);
        }
    }
    // Requests are matched with these resolved, so such a prefix would
    // never match.
    Py_ssize_t path_len = 0;
    if (route_path_form(PyBytes_AS_STRING(path), n, &path_len) != PathForm::kAsIs) {
        return route_error(PyExc_ValueError, i,
                           "path %R: no '.' or '..' segments and no %%2E (requests are matched "
                           "with them resolved)",
                           path);
    }
    return 0;
}

// Each entry is an index into the table's upstream entries, valid from 0 to table_size - 1. With 3
// entries in the table, 2 passes and 3 is refused.
int check_entries(Py_ssize_t i, PyObject *entries, Py_ssize_t table_size) {
    const Py_ssize_t n = PyTuple_GET_SIZE(entries);
    // build_route counts on at least one entry: it sets the round-robin cursor to the count minus
    // one, which would be -1 for an empty list.
    if (n == 0) {
        return route_error(PyExc_ValueError, i, "entries is empty: a route needs an entry");
    }
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *item = PyTuple_GET_ITEM(entries, k);
        // bool is a subclass of int in Python, so without the second test True would pass as entry
        // 1.
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            return route_error(PyExc_TypeError, i, "entries must be ints");
        }
        const Py_ssize_t index = PyLong_AsSsize_t(item);
        // -1 is both the error mark and a possible value. Only a pending exception means the
        // conversion failed; a real -1 goes on to the range check and is refused there.
        if (index == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (index < 0 || index >= table_size) {
            return route_error(PyExc_ValueError, i,
                               "entry %zd is out of range (the table has %zd entries)", index,
                               table_size);
        }
    }
    return 0;
}

// A field name of the header control: a token, and none of the fields the
// proxy manages itself (in either spelling of "-" and "_").
int check_field_name(Py_ssize_t i, const char *key, PyObject *name) {
    if (!PyBytes_Check(name)) {
        return route_error(PyExc_TypeError, i, "%s: field names must be bytes", key);
    }
    const char *p = PyBytes_AS_STRING(name);
    const Py_ssize_t n = PyBytes_GET_SIZE(name);
    if (!is_token(p, n)) {
        return route_error(PyExc_ValueError, i,
                           "%s: %R is not a field name (letters, digits and !#$%%&'*+-.^_`|~)", key,
                           name);
    }
    // Room for a lowercased copy, used only for the comparisons below and not terminated. Longer
    // names are not compared at all, so the buffer must hold the longest name that these
    // comparisons can match.
    char lower[kProxyAuthorizationName.size() + 1];
    if (n < static_cast<Py_ssize_t>(sizeof lower)) {
        for (Py_ssize_t k = 0; k < n; k++) {
            lower[k] = fold_ascii(p[k]);
        }
        // Host is tested apart from the other managed fields so that the message can point to
        // preserve_host.
        if (name_equals(lower, n, kHostName)) {
            return route_error(PyExc_ValueError, i,
                               "%s: host is the proxy's own; set preserve_host to forward the "
                               "client's",
                               key);
        }
        if (is_managed_request_field(lower, n)) {
            return route_error(PyExc_ValueError, i,
                               "%s: %R is managed by the proxy and cannot be added or removed", key,
                               name);
        }
    }
    return 0;
}

// Serves both lists of names to remove. A null list has nothing to check and passes.
int check_names(Py_ssize_t i, const char *key, PyObject *names) {
    for (Py_ssize_t k = 0; names != nullptr && k < PyTuple_GET_SIZE(names); k++) {
        if (check_field_name(i, key, PyTuple_GET_ITEM(names, k)) < 0) {
            return -1;
        }
    }
    return 0;
}

// A value written as it is given: field-value bytes, no CR, LF or other
// control byte but HTAB, and no whitespace at either end (a receiver would
// trim it, so the origin would not see what was configured).
int check_field_value(Py_ssize_t i, PyObject *name, PyObject *value) {
    // The name has passed check_field_name by now and is here only for the messages.
    if (!PyBytes_Check(value)) {
        return route_error(PyExc_TypeError, i, "add_request_headers: the value of %R must be bytes",
                           name);
    }
    const char *p = PyBytes_AS_STRING(value);
    const Py_ssize_t n = PyBytes_GET_SIZE(value);
    for (Py_ssize_t k = 0; k < n; k++) {
        // CR and LF would also fail the next test; they are picked out first for a clearer
        // message.
        if (p[k] == '\r' || p[k] == '\n') {
            return route_error(PyExc_ValueError, i,
                               "add_request_headers: the value of %R holds CR or LF", name);
        }
        if (!is_field_value_byte(static_cast<unsigned char>(p[k]))) {
            return route_error(PyExc_ValueError, i,
                               "add_request_headers: the value of %R holds a control byte", name);
        }
    }
    // An empty value is allowed; the length test keeps p[0] and p[n - 1] from being read for it.
    if (n > 0 && (p[0] == ' ' || p[0] == '\t' || p[n - 1] == ' ' || p[n - 1] == '\t')) {
        return route_error(PyExc_ValueError, i,
                           "add_request_headers: the value of %R starts or ends with whitespace",
                           name);
    }
    return 0;
}

// Each pair must be a real tuple, not just a sequence of two: a list could change between this
// check and the copy in put_fields, while the outer tuple only fixes which pairs there are.
int check_add(Py_ssize_t i, PyObject *add) {
    for (Py_ssize_t k = 0; add != nullptr && k < PyTuple_GET_SIZE(add); k++) {
        PyObject *pair = PyTuple_GET_ITEM(add, k);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return route_error(PyExc_TypeError, i,
                               "add_request_headers must be a list of (name, value) pairs");
        }
        PyObject *name = PyTuple_GET_ITEM(pair, 0);
        // The name comes first because check_field_value quotes it in its messages.
        if (check_field_name(i, "add_request_headers", name) < 0 ||
            check_field_value(i, name, PyTuple_GET_ITEM(pair, 1)) < 0) {
            return -1;
        }
    }
    return 0;
}

// Fields added to the route's responses: pairs of bytes the response
// writer may add (http1/added_fields.h).
int check_add_response(Py_ssize_t i, PyObject *add) {
    for (Py_ssize_t k = 0; add != nullptr && k < PyTuple_GET_SIZE(add); k++) {
        PyObject *pair = PyTuple_GET_ITEM(add, k);
        // All the types are settled before the unchecked macros below read the name and the value.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !PyBytes_Check(PyTuple_GET_ITEM(pair, 0)) ||
            !PyBytes_Check(PyTuple_GET_ITEM(pair, 1))) {
            return route_error(PyExc_TypeError, i,
                               "add_response_headers must be a list of (name, value) bytes pairs");
        }
        PyObject *name = PyTuple_GET_ITEM(pair, 0);
        PyObject *value = PyTuple_GET_ITEM(pair, 1);
        // The rules for response fields live in added_response_field_problem: null means the pair
        // is fine, otherwise the text completes the message after the name.
        if (const char *problem =
                added_response_field_problem(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name),
                                             PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))) {
            return route_error(PyExc_ValueError, i, "add_response_headers: %R %s", name, problem);
        }
    }
    return 0;
}

// Refuses any key outside kRouteKeys, so a misspelt option is an error rather than silently
// ignored. A key that read_route learns to read must be added to that list as well, or it is
// refused here.
int check_keys(Py_ssize_t i, PyObject *route) {
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(route, &pos, &key, &value)) {
        bool known = false;
        for (const char *k : kRouteKeys) {
            // A key that is not a str is never compared and so ends up unknown.
            known =
                known || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, k) == 0);
        }
        if (!known) {
            return route_error(PyExc_ValueError, i, "unknown key %R", key);
        }
    }
    return 0;
}

// Reads and checks routes[i]. 0, or -1.
int read_route(Py_ssize_t i, PyObject *route, Py_ssize_t table_size, Given *g) {
    if (!PyDict_Check(route)) {
        return route_error(PyExc_TypeError, i, "a route must be a dict");
    }
    if (check_keys(i, route) < 0) {
        return -1;
    }
    // Tested before the conversion because optional_tuple takes a missing value or None as fine
    // and would leave g->entries null, which check_entries cannot handle.
    PyObject *entries = PyDict_GetItemString(route, "entries");
    if (entries == nullptr || entries == Py_None) {
        return route_error(PyExc_ValueError, i, "entries is missing: a route needs an entry");
    }
    PyObject *preserve = PyDict_GetItemString(route, "preserve_host");
    if (preserve != nullptr && preserve != Py_None && !PyBool_Check(preserve)) {
        return route_error(PyExc_TypeError, i, "preserve_host must be a bool");
    }
    // The two flags have opposite defaults. Missing or None gives 0 for preserve_host, as only
    // True turns it on, and 1 for upgrade, as only False turns it off.
    g->preserve_host = preserve == Py_True;
    PyObject *upgrade = PyDict_GetItemString(route, "upgrade");
    if (upgrade != nullptr && upgrade != Py_None && !PyBool_Check(upgrade)) {
        return route_error(PyExc_TypeError, i, "upgrade must be a bool");
    }
    g->upgrade = upgrade != Py_False;
    if (optional_bytes(i, "name", PyDict_GetItemString(route, "name"), &g->name) < 0 ||
        optional_bytes(i, "host", PyDict_GetItemString(route, "host"), &g->host) < 0 ||
        optional_bytes(i, "path", PyDict_GetItemString(route, "path"), &g->path) < 0 ||
        optional_tuple(i, "entries", entries, &g->entries) < 0 ||
        optional_tuple(i, "add_request_headers", PyDict_GetItemString(route, "add_request_headers"),
                       &g->add) < 0 ||
        optional_tuple(i, "remove_request_headers",
                       PyDict_GetItemString(route, "remove_request_headers"),
                       &g->remove_request) < 0 ||
        optional_tuple(i, "remove_response_headers",
                       PyDict_GetItemString(route, "remove_response_headers"),
                       &g->remove_response) < 0 ||
        optional_tuple(i, "add_response_headers",
                       PyDict_GetItemString(route, "add_response_headers"), &g->add_response) < 0) {
        return -1;
    }
    // A null host or path means that the route does not restrict it, so there is nothing to check.
    if (g->host != nullptr && check_host(i, g->host) < 0) {
        return -1;
    }
    if (g->path != nullptr && check_path(i, g->path) < 0) {
        return -1;
    }
    return check_entries(i, g->entries, table_size) < 0 || check_add(i, g->add) < 0 ||
                   check_names(i, "remove_request_headers", g->remove_request) < 0 ||
                   check_names(i, "remove_response_headers", g->remove_response) < 0 ||
                   check_add_response(i, g->add_response) < 0
               ? -1
               : 0;
}

// This and size_of count null as 0, so that build_route can treat optional values that were not
// given like empty ones.
Py_ssize_t count_of(PyObject *tuple) { return tuple != nullptr ? PyTuple_GET_SIZE(tuple) : 0; }
Py_ssize_t size_of(PyObject *bytes) { return bytes != nullptr ? PyBytes_GET_SIZE(bytes) : 0; }

// Copies bytes into the block's text, lowercased when asked, "_" as "-"
// when asked; returns where they start.
const char *put_route_text(char **text, PyObject *bytes, bool lower, bool dashed) {
    const char *p = PyBytes_AS_STRING(bytes);
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    char *start = *text;
    for (Py_ssize_t k = 0; k < n; k++) {
        char c = lower ? fold_ascii(p[k]) : p[k];
        start[k] = dashed && c == '_' ? '-' : c;
    }
    *text += n;
    return start;
}

// Names to remove are stored with "-" for "_", so that one spelling stands for both. Added names
// keep their "_", see put_fields.
RouteName *put_names(RouteName *names, char **text, PyObject *tuple) {
    for (Py_ssize_t k = 0; k < count_of(tuple); k++) {
        PyObject *name = PyTuple_GET_ITEM(tuple, k);
        names[k] = {put_route_text(text, name, true, true), PyBytes_GET_SIZE(name)};
    }
    return names;
}

// Pairs of bytes as fields: the names lowercased, the values as given.
void put_fields(RouteField *fields, char **text, PyObject *pairs) {
    for (Py_ssize_t k = 0; k < count_of(pairs); k++) {
        PyObject *pair = PyTuple_GET_ITEM(pairs, k);
        PyObject *name = PyTuple_GET_ITEM(pair, 0);
        PyObject *value = PyTuple_GET_ITEM(pair, 1);
        // The name is copied before the value, and both calls move the same cursor, so the two
        // must stay separate statements in this order.
        const char *n = put_route_text(text, name, true, false);
        const char *v = put_route_text(text, value, false, false);
        fields[k] = {n, PyBytes_GET_SIZE(name), v, PyBytes_GET_SIZE(value)};
    }
}

// One block for the route's arrays, then its text. 0, or -1 (MemoryError).
int build_route(const Given &g, Route *r) {
    const Py_ssize_t entries = PyTuple_GET_SIZE(g.entries);
    const Py_ssize_t adds = count_of(g.add);
    const Py_ssize_t response_adds = count_of(g.add_response);
    const Py_ssize_t removes = count_of(g.remove_request) + count_of(g.remove_response);
    Py_ssize_t text_size = size_of(g.name) + size_of(g.host) + size_of(g.path);
    // Sizes the names and values of both lists of added fields; the loop after it does the same
    // for the names to remove.
    for (PyObject *pairs : {g.add, g.add_response}) {
        for (Py_ssize_t k = 0; k < count_of(pairs); k++) {
            PyObject *pair = PyTuple_GET_ITEM(pairs, k);
            text_size += size_of(PyTuple_GET_ITEM(pair, 0)) + size_of(PyTuple_GET_ITEM(pair, 1));
        }
    }
    for (PyObject *names : {g.remove_request, g.remove_response}) {
        for (Py_ssize_t k = 0; k < count_of(names); k++) {
            text_size += size_of(PyTuple_GET_ITEM(names, k));
        }
    }
    const size_t arrays = static_cast<size_t>(entries) * sizeof(ssize) +
                          static_cast<size_t>(adds + response_adds) * sizeof(RouteField) +
                          static_cast<size_t>(removes) * sizeof(RouteName);
    // The extra byte keeps the text pointer inside the block even for a route without any text,
    // whose name and host still point there.
    auto *block = static_cast<char *>(PyMem_Malloc(arrays + static_cast<size_t>(text_size) + 1));
    if (block == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // The arrays come first, as they need alignment and the text does not. The indexes must stay
    // at the very start, because table_free_routes frees the block through r->entries.
    auto *indexes = reinterpret_cast<ssize *>(block);
    auto *fields = reinterpret_cast<RouteField *>(indexes + entries);
    auto *names = reinterpret_cast<RouteName *>(fields + adds + response_adds);
    char *text = block + arrays;
    for (Py_ssize_t k = 0; k < entries; k++) {
        indexes[k] = PyLong_AsSsize_t(PyTuple_GET_ITEM(g.entries, k));  // checked
    }
    r->entries = indexes;
    r->entry_count = entries;
    r->rr_cursor = entries - 1;  // the first round-robin pick is the route's first entry
    r->preserve_host = g.preserve_host;
    r->upgrade = g.upgrade;
    r->name = g.name != nullptr ? put_route_text(&text, g.name, false, false) : text;
    r->name_len = size_of(g.name);
    // The defaults for a route without a host: it matches any, with an empty but non-null string.
    r->host_kind = HostPattern::kAny;
    r->host = text;
    r->host_len = 0;
    if (g.host != nullptr) {
        const char *host = put_route_text(&text, g.host, true, false);
        // The first byte decides, since check_host lets "*" through only as part of a leading "*."
        // and never an empty host.
        const bool wildcard = host[0] == '*';
        r->host_kind = wildcard ? HostPattern::kSuffix : HostPattern::kExact;
        // For b"*.Example.com" the block holds the 13 bytes "*.example.com"; the route points one
        // byte in, at ".example.com", with length 12. Keeping the dot stops "badexample.com" from
        // ending in the suffix.
        r->host = wildcard ? host + 1 : host;  // ".example.com"
        r->host_len = PyBytes_GET_SIZE(g.host) - (wildcard ? 1 : 0);
    }
    // Only the host is lowercased; the path keeps its case. Without a path the pointer is null and
    // the length 0.
    r->path = g.path != nullptr ? put_route_text(&text, g.path, false, false) : nullptr;
    r->path_len = size_of(g.path);
    put_fields(fields, &text, g.add);
    r->add_request = fields;
    r->add_request_count = adds;
    // Request and response fields share one array. With 2 request fields, the response fields
    // start at fields[2].
    put_fields(fields + adds, &text, g.add_response);
    r->add_response = fields + adds;
    r->add_response_count = response_adds;
    r->remove_request = put_names(names, &text, g.remove_request);
    r->remove_request_count = count_of(g.remove_request);
    // The names to remove from responses follow those for requests in the same way.
    r->remove_response = put_names(names + r->remove_request_count, &text, g.remove_response);
    r->remove_response_count = count_of(g.remove_response);
    return 0;
}

}  // namespace

// The table's entries must be counted before this runs, as the routes' indexes are checked against
// table->sel.count. The route fields are overwritten without being freed, so the table must not
// hold any routes yet.
int table_parse_routes(UpstreamTable *table, PyObject *routes) {
    table->routes = nullptr;
    table->route_count = 0;
    table->route_path = nullptr;
    table->route_path_cap = 0;
    if (routes == nullptr || routes == Py_None) {
        return 0;
    }
    if (PyBytes_Check(routes) || PyUnicode_Check(routes) || PyDict_Check(routes)) {
        PyErr_SetString(PyExc_TypeError, "routes must be a sequence of dicts, or None");
        return -1;
    }
    // A tuple of its own fixes the number of routes for the allocation and the loop, and allows
    // any iterable as input.
    PyObject *seq = PySequence_Tuple(routes);
    if (seq == nullptr) {
        return -1;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(seq);
    // An empty sequence is refused, not taken as None: None means that every entry serves every
    // request, which an empty list does not clearly say.
    if (count == 0) {
        Py_DECREF(seq);
        PyErr_SetString(PyExc_ValueError, "routes is empty: give None for no routes");
        return -1;
    }
    table->routes = static_cast<Route *>(PyMem_Calloc(static_cast<size_t>(count), sizeof(Route)));
    if (table->routes == nullptr) {
        Py_DECREF(seq);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        Given g;
        // The route is built only if reading succeeds, so no block is allocated for a refused
        // route.
        if (read_route(i, PyTuple_GET_ITEM(seq, i), table->sel.count, &g) < 0 ||
            build_route(g, &table->routes[i]) < 0) {
            // Tells table_free_routes how many routes own a block. If routes[2] fails, the blocks
            // of 0 and 1 are freed, then the array.
            table->route_count = i;
            table_free_routes(table);
            Py_DECREF(seq);
            return -1;
        }
    }
    table->route_count = count;
    Py_DECREF(seq);
    return 0;
}

// Leaves null pointers and zero counts behind, so calling it again, or on a table without routes,
// does nothing.
void table_free_routes(UpstreamTable *table) {
    for (Py_ssize_t i = 0; i < table->route_count; i++) {
        // The route's block starts with its entry indexes.
        PyMem_Free(const_cast<ssize *>(table->routes[i].entries));
    }
    PyMem_Free(table->routes);
    table->routes = nullptr;
    table->route_count = 0;
    PyMem_Free(table->route_path);
    table->route_path = nullptr;
    table->route_path_cap = 0;
}

int table_route_request(UpstreamTable *table, const char *host, Py_ssize_t host_len,
                        const char *target, Py_ssize_t target_len, Py_ssize_t *route) {
    *route = kRouteRefused;
    // The answer is already set to refused, so the early returns with 0 report a bad request; -1
    // is kept for running out of memory.
    const Py_ssize_t name_len = route_host_len(host, host_len);
    if (name_len < 0) {
        return 0;
    }
    const char *path = target;
    Py_ssize_t path_len = 0;
    // Other paths are matched in place, straight from the request's bytes and without a copy.
    if (route_path_form(target, target_len, &path_len) == PathForm::kRewrite) {
        // Only paths with dot-segments or %2E are copied; the room is kept
        // for the next one.
        if (path_len > table->route_path_cap) {
            auto *room = static_cast<char *>(
                PyMem_Realloc(table->route_path, static_cast<size_t>(path_len)));
            // A failed realloc leaves the old buffer valid. The table still holds it with its old
            // capacity, as both are updated only on success.
            if (room == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            table->route_path = room;
            table->route_path_cap = path_len;
        }
        path_len = remove_dot_segments(target, path_len, table->route_path);
        // A negative length means that the dot-segments climb above the root, which refuses the
        // request.
        if (path_len < 0) {
            return 0;
        }
        path = table->route_path;
    }
    *route = match_route(table->routes, table->route_count, host, name_len, path, path_len);
    return 0;
}
