// Lingering close of a client after the proxy's own answer (table setting
// `linger`, off by default).
//
// An error answer ends the connection while the client may still be sending:
// the rest of a body the proxy refused, a pipelined request. Closing a socket
// with unread input makes the kernel answer with a reset, and the reset can
// overtake the answer on its way: the client reads "connection reset" instead
// of the 413. So the proxy half-closes instead (write_eof: the answer, then
// FIN), reads on and discards, and closes once the client has closed its side
// too, has sent nothing for `linger_pause` seconds, or `linger` seconds have
// passed in all. A lingering client is in kClientClosed and holds no origin
// connection, no queue place and nothing of its input.
//
// With `linger_unread_only` the close lingers only where a reset can happen:
// the answer came before the request was read whole, bytes behind it are
// buffered, or the transport holds input not read yet (the reactor's knows;
// any other transport is taken to). A client that sent one whole request and
// waits for its answer is closed at once: no half-close, no timer.
#pragma once
#include "edge/protocol.h"

// Whether a close after an answer lingers. `was` is the client's state when
// the answer ended its exchange.
bool linger_wanted(EdgeProtocol *client, int was);

// Instead of link_close, after the answer was written: counts the lingering
// close, drops the buffered input, resumes reading, half-closes where the
// transport can and arms the one timer. 0, or -1 with an exception set (the
// client is then closed at once).
int linger_begin(EdgeProtocol *client);

// A receive while lingering: the bytes are dropped, the time noted.
void linger_received(EdgeProtocol *client);

// Cancels the timer and ends the lingering state (connection_lost, GC clear);
// errors of cancel() are cleared.
void linger_cancel(EdgeProtocol *client);
