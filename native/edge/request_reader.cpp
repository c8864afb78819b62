// Placeholder until the client side lands.
#include "edge/request_reader.h"

int edge_pump(EdgeProtocol *) {
    PyErr_SetString(PyExc_NotImplementedError, "client side not built yet");
    return -1;
}
