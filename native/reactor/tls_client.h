// The client side of the reactor's TLS: the TlsClientContext type
// (tls_client_context.cpp) and the exceptions a failed client handshake
// ends its connect with, worded as the interpreter's ssl module words them
// so that callers tell a refused certificate the same way on either path.
#pragma once

#include "reactor/glue.h"
#include "tls/session.h"

namespace tls {
class ClientContext;
}

// The context of a TlsClientContext object (type checked by the caller).
tls::ClientContext *tls_client_context_get(PyObject *context);
bool is_tls_client_context(const ReactorState *st, PyObject *o);
extern PyType_Spec tls_client_context_spec;

// Why `session`'s handshake failed at `step`: ssl.SSLCertVerificationError
// carrying OpenSSL's verify code and message when the origin's certificate
// was refused, ssl.SSLError for another TLS failure, ssl.SSLEOFError for an
// origin that hung up, OSError for a socket error. New reference, or NULL
// with an exception set.
PyObject *tls_client_handshake_error(const ReactorState *st, const tls::Session &session,
                                     tls::Step step);
// The TimeoutError of a handshake that took longer than `seconds`.
PyObject *tls_client_timeout_error(double seconds);
