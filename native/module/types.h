// The classes' PyType_Spec records and the module method table (module/types.cpp).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyType_Spec upstream_table_spec;
extern PyType_Spec edge_protocol_spec;
extern PyType_Spec upstream_connection_spec;
extern PyMethodDef module_methods[];
