// Placeholder until the upstream side lands.
#include "upstream/relay.h"

int upstream_pump(UpstreamConnection *) {
    PyErr_SetString(PyExc_NotImplementedError, "upstream side not built yet");
    return -1;
}

int finish_response(UpstreamConnection *) {
    PyErr_SetString(PyExc_NotImplementedError, "upstream side not built yet");
    return -1;
}
