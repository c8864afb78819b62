// Placeholder test-only module; replaced by the reactor stand-in.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef reactor_module = {PyModuleDef_HEAD_INIT, "pellix._native._reactor", nullptr, 0,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__reactor(void) { return PyModule_Create(&reactor_module); }
