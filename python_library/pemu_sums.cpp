/* Sums of values whose total is too large for a bitset, from Python: the
 * bounds of a window, and subset_sums, always solved in-process. */
#include "pemu_sums.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "pemu_ext.h"
#include "pemu_values.h"
#include "pemu_watch.h"

namespace pemu_py {

// PyNumber_Index accepts any object with __index__; a result of 2**64 or more leaves *out at
// UINT64_MAX and sets *beyond instead of failing.
bool read_bound(PyObject *obj, const char *what, const char *name, uint64_t *out,
                bool *beyond)
{
    PyObject *index = PyNumber_Index(obj);
    if (index == NULL)
        return false;
    *beyond = false;
    *out = PyLong_AsUnsignedLongLong(index);
    bool ok = true;
    // 2**64 - 1 is itself a valid bound, so only a pending exception marks a failed conversion.
    if (*out == (uint64_t)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        /* False is the int 0. */
        const int negative = PyObject_RichCompareBool(index, Py_False, Py_LT);
        if (negative == 1)
            PyErr_Format(PyExc_ValueError, "%s() %s must be non-negative, not %S", what,
                         name, index);
        *beyond = negative == 0;
        ok = negative == 0;
    }
    Py_DECREF(index);
    return ok;
}

} // namespace pemu_py

const char pemu_subset_sums_doc[] =
    "subset_sums(values, start=0, stop=None, *, progress=None)\n--\n\n"
    "Every distinct subset sum s of values with start <= s < stop, ascending,\n"
    "as an array.array of typecode 'Q'. stop None means past the values'\n"
    "total; it, or a stop of 2**64 or more, needs that total to fit 64 bits\n"
    "(else OverflowError). Solves\n"
    "in-process: a bitset of the window where the sums are dense, else sorted\n"
    "lists of sums merged an item at a time (memory about twice the sums\n"
    "below stop). MemoryError, naming the predicted count, when the answer\n"
    "would pass PEMU_MAX_MEMORY (bytes; default half the machine's memory),\n"
    "before anything large is made. The interpreter lock is released;\n"
    "progress and Ctrl-C as in complete_subset_sum_bytes.";

namespace {

/* A new array('Q') holding sums[0, n), or NULL with an exception set. */
PyObject *sums_array(const uint64_t *sums, size_t n)
{
    // The module is imported on every call. The empty array('Q') is built first, so an empty
    // window returns it without reading sums.
    PyObject *module = PyImport_ImportModule("array");
    PyObject *arr = module ? PyObject_CallMethod(module, "array", "s", "Q") : NULL;
    Py_XDECREF(module);
    if (arr == NULL || n == 0)
        return arr;
    // A read-only view over the caller's words: frombytes copies n * 8 bytes in this machine's
    // byte order, so the caller may free sums afterwards.
    PyObject *view = PyMemoryView_FromMemory((char *)sums, (Py_ssize_t)(n * 8), PyBUF_READ);
    PyObject *done = view ? PyObject_CallMethod(arr, "frombytes", "O", view) : NULL;
    Py_XDECREF(view);
    // If the copy fails, the half-built array is dropped so that NULL goes back with the
    // exception.
    if (done == NULL)
        Py_CLEAR(arr);
    Py_XDECREF(done);
    return arr;
}

} // namespace

extern "C" PyObject *webinterface_subset_sums(PyObject *self, PyObject *args,
                                              PyObject *kwargs)
{
    (void)self;
    // The empty name makes values positional-only, and "$" makes progress keyword-only.
    static const char *keywords[] = {"", "start", "stop", "progress", NULL};
    PyObject *values_obj, *start_obj = NULL, *stop_obj = Py_None, *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$O:subset_sums", (char **)keywords,
                                     &values_obj, &start_obj, &stop_obj, &progress) ||
        !pemu_py::progress_acceptable(progress))
        return NULL;
    std::vector<uint64_t> values;
    uint64_t start = 0, stop = 0;
    bool start_beyond = false, stop_beyond = false;
    if (!pemu_py::read_values(values_obj, "subset_sums", values, nullptr) ||
        (start_obj != NULL &&
         !pemu_py::read_bound(start_obj, "subset_sums", "start", &start, &start_beyond)) ||
        (stop_obj != Py_None &&
         !pemu_py::read_bound(stop_obj, "subset_sums", "stop", &stop, &stop_beyond)))
        return NULL;
    /* Sums are 64-bit: a window that reaches 2**64 needs values whose total
     * fits. */
    unsigned __int128 total = 0;
    // Each value is below 2**64 and a vector holds fewer than 2**64 of them, so a 128-bit total
    // cannot overflow.
    for (uint64_t v : values)
        total += v;
    const bool total_fits = total <= UINT64_MAX;
    // For example, values [2**63, 2**63] total 2**64: with stop None this raises, but stop=100
    // gives last = 99.
    if (!total_fits && (stop_obj == Py_None || stop_beyond)) {
        PyErr_SetString(PyExc_OverflowError,
                        "the sum of the values exceeds 2**64 - 1: give a stop below "
                        "2**64");
        return NULL;
    }
    /* The highest sum wanted; none when the window is empty. */
    uint64_t last = total_fits ? (uint64_t)total : UINT64_MAX;
    // When stop is 0, stop - 1 wraps to UINT64_MAX and leaves last at the total; the stop == 0
    // test below catches that case.
    if (stop_obj != Py_None && !stop_beyond)
        last = std::min(last, stop - 1);
    // For example, values [3, 5] (total 8) with stop=6 give last = 5, so start=7 returns an empty
    // array without calling the solver.
    if (start_beyond || (stop_obj != Py_None && !stop_beyond && stop == 0) || start > last)
        return sums_array(NULL, 0);

    uint64_t *sums = NULL; /* the library's malloc'ed answer, freed here */
    size_t n = 0;
    pemu_failure_t failure;
    // A progress of None becomes NULL, so library_watch installs no progress callback, only the
    // signal check.
    pemu_py::caller_watch watch = {progress != Py_None ? progress : NULL, false};
    const pemu_watch_t library_watch = pemu_py::library_watch(&watch);
    pemu_status_t status;
    Py_BEGIN_ALLOW_THREADS
    status = pemu_solve_sums(values.data(), values.size(), start, last, &sums, &n,
                             &library_watch, &failure);
    Py_END_ALLOW_THREADS
    if (watch.raised) {
        free(sums);
        return NULL;
    }
    if (status != 0)
        return pemu_py::raise_failure(failure);
    // sums_array copies the words, so the library's block is freed on both success and failure.
    PyObject *arr = sums_array(sums, n);
    free(sums);
    return arr;
}
