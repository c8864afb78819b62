// H2Stream: one HTTP/2 stream, as the transport of the EdgeProtocol that
// serves its request. The EdgeProtocol reads the stream's request in its
// HTTP/1.1 form and writes its response as it would to a socket; the stream
// turns those bytes into HEADERS and DATA (h2_core/response_text.h) and
// takes the request body from DATA frames as the EdgeProtocol reads.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "h2/connection.h"

namespace h2 {
class ResponseReader;
}

struct H2Stream {
    PyObject_HEAD H2Protocol *conn;  // strong
    PyObject *edge;                  // strong: the EdgeProtocol serving the request
    std::int32_t id;
    h2::ResponseReader *reader;  // owned
    std::string *held;           // owned: request bytes the EdgeProtocol has not taken
    Py_ssize_t held_data;        // DATA payload among them (their window opens when taken)
    int chunked;                 // the body goes to the EdgeProtocol as chunks
    int request_ended;           // the client's END_STREAM has come
    int reading_paused;          // the EdgeProtocol paused reading
    int closed;                  // the EdgeProtocol closed or aborted its transport
    int gone;                    // the HTTP/2 stream is over
    int lost_due;                // connection_lost of the EdgeProtocol is scheduled
    int due;                     // in the connection's list of streams whose request
                                 // bytes go to their EdgeProtocol once the read is done
};

// Opens the stream `id` of `conn` with the HTTP/1.1 form of its request
// head: a new stream with its EdgeProtocol, which has read the head. The
// stream (a new reference), or NULL with an exception set.
PyObject *h2_stream_open(H2Protocol *conn, std::int32_t id, const std::string &head, bool chunked,
                         bool head_request, bool end_stream);

// Request body bytes of the stream (`end` on the last). 0, or -1 with an
// exception set.
int h2_stream_data(PyObject *stream, const char *bytes, std::size_t n, bool end);

// The read is done: the request bytes the stream took during it go to its
// EdgeProtocol (all the DATA of one read in one piece), unless the stream
// is already over (a stream reset in the read that opened it never reaches
// an origin). 0, or -1 with an exception set.
int h2_stream_read_done(PyObject *stream);

// The HTTP/2 stream is over (the peer reset it, or it closed both ways, or
// the connection went): the EdgeProtocol loses its transport soon.
void h2_stream_gone(PyObject *stream);

// The session holds more of the stream's response than it may (pause), or
// has sent enough of it (resume): the EdgeProtocol's write flow control.
void h2_stream_writing(PyObject *stream, bool pause);

extern PyType_Spec h2_stream_spec;
