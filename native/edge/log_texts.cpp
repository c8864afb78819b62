#include "edge/log_texts.h"

#include <cstring>
#include <string_view>

#include "http/syntax.h"
#include "table/table.h"

namespace {

// Copies `n` bytes of `from` into `to`, cut at `capacity`; the length kept.
Py_ssize_t copy_cut(char *to, const char *from, Py_ssize_t n, Py_ssize_t capacity) {
    const Py_ssize_t kept = n < capacity ? n : capacity;
    std::memcpy(to, from, static_cast<size_t>(kept));
    return kept;
}

// The value of the head's first field named `name` (lowercase), or null.
const FieldSpan *first_field(const char *data, const RequestHead &head, std::string_view name) {
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        if (equals_folded(data + f.name_off, f.name_len, name)) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

void keep_log_texts_on(EdgeProtocol *client, const char *data, const RequestHead &head) {
    LogTexts &t = client->x.texts->log;
    if (table_log_wants(client->table, kLogWantsHeaders)) {
        if (head.host_count > 0) {
            t.host_len = copy_cut(t.host, data + head.host_off, head.host_len, kLogHeaderCapacity);
        }
        if (const FieldSpan *f = first_field(data, head, "user-agent")) {
            t.user_agent_len =
                copy_cut(t.user_agent, data + f->value_off, f->value_len, kLogHeaderCapacity);
        }
        if (const FieldSpan *f = first_field(data, head, "referer")) {
            t.referer_len =
                copy_cut(t.referer, data + f->value_off, f->value_len, kLogHeaderCapacity);
        }
    }
    // With a request_id_header the id is the one chosen for the request
    // (edge/request_ids.cpp); without one, the client's own, as sent.
    if (table_log_wants(client->table, kLogWantsRequestId) &&
        client->table->settings.request_ids.name == nullptr) {
        if (const FieldSpan *f = first_field(data, head, "x-request-id")) {
            client->x.texts->request_id_len = copy_cut(
                client->x.texts->request_id, data + f->value_off, f->value_len, kRequestIdMax);
        }
    }
}

void keep_tls_version(EdgeProtocol *client, PyObject *transport) {
    if (!table_log_wants(client->table, kLogWantsTls)) {
        return;
    }
    LogTexts &t = client->x.texts->log;
    t.tls_len = 0;
    PyObject *cipher = PyObject_CallMethod(transport, "get_extra_info", "s", "cipher");
    if (cipher == nullptr) {
        PyErr_Clear();  // a transport that cannot say is logged as plain
        return;
    }
    // (name, version, bits) on a TLS connection, None on plain TCP.
    if (PyTuple_Check(cipher) && PyTuple_GET_SIZE(cipher) >= 2) {
        PyObject *version = PyTuple_GET_ITEM(cipher, 1);
        Py_ssize_t n = 0;
        const char *text =
            PyUnicode_Check(version) ? PyUnicode_AsUTF8AndSize(version, &n) : nullptr;
        if (text != nullptr) {
            t.tls_len = copy_cut(t.tls, text, n, kLogTlsCapacity);
        } else {
            PyErr_Clear();
        }
    }
    Py_DECREF(cipher);
}
