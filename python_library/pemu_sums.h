/* The module's calls for totals too large for a bitset: the bounds of a
 * window, and subset_sums. Registered from the method table in
 * pemutools.cpp. */
#ifndef PEMU_SUMS_PY_H
#define PEMU_SUMS_PY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

namespace pemu_py {

/* A bound of a window: a non-negative int (or __index__), in *out, and
 * *beyond set for 2**64 or more (then *out is UINT64_MAX). False with
 * TypeError or ValueError set. */
bool read_bound(PyObject *obj, const char *what, const char *name, uint64_t *out,
                bool *beyond);

} // namespace pemu_py

extern "C" __attribute__((visibility("default"))) PyObject *
webinterface_subset_sums(PyObject *self, PyObject *args, PyObject *kwargs);

extern const char pemu_subset_sums_doc[];

/* The entry of the method table (follow it with a comma). */
#define PEMU_SUMS_METHODS                                                     \
    {                                                                         \
        "subset_sums", (PyCFunction)(void (*)(void))webinterface_subset_sums, \
            METH_VARARGS | METH_KEYWORDS, pemu_subset_sums_doc                \
    }

#endif /* PEMU_SUMS_PY_H */
