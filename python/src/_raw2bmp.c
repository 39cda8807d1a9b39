/* raw2bmp._raw2bmp: the library's calls for the Python package, through
 * its public header alone.  Every conversion writes into a buffer the
 * package made (a numpy array, or a bytes object made here) and runs
 * without the GIL.  The package checks the arguments and chooses the
 * mode first; a status other than RAW2BMP_OK becomes a ValueError here.
 *
 * C99 on CPython's stable ABI of 3.11 (the buffer calls joined it then):
 * one build serves every later CPython. */
#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include "raw2bmp.h"

static PyObject* status_error(raw2bmp_status status) {
    PyErr_SetString(PyExc_ValueError, raw2bmp_status_text(status));
    return NULL;
}

/* A contiguous, writable buffer of exactly bytes bytes. */
static int writable(PyObject* object, Py_buffer* view, Py_ssize_t bytes, const char* name) {
    if (PyObject_GetBuffer(object, view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return -1;
    if (view->len != bytes) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd bytes, not %zd", name, view->len, bytes);
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

static PyObject* version(PyObject* self, PyObject* args) {
    (void)self;
    (void)args;
    return PyUnicode_FromString(raw2bmp_version());
}

static PyObject* mode_tuple(const raw2bmp_mode* mode) {
    return Py_BuildValue("(siiiiiLL)", mode->camera, (int)mode->layout, (int)mode->width, (int)mode->height,
                         (int)mode->chroma_width, (int)mode->chroma_height, (long long)mode->raw_bytes,
                         (long long)mode->bmp_bytes);
}

/* modes() -> a tuple of (camera, layout, width, height, chroma_width,
 * chroma_height, raw_bytes, bmp_bytes), in the library's order. */
static PyObject* modes(PyObject* self, PyObject* args) {
    (void)self;
    (void)args;
    size_t count = raw2bmp_mode_count();
    PyObject* all = PyTuple_New((Py_ssize_t)count);
    if (all == NULL) return NULL;
    for (size_t i = 0; i < count; ++i) {
        PyObject* one = mode_tuple(raw2bmp_mode_at(i));
        if (one == NULL || PyTuple_SetItem(all, (Py_ssize_t)i, one) != 0) {
            Py_DECREF(all);
            return NULL;
        }
    }
    return all;
}

/* detect(raw_bytes) -> the index of the mode in modes(), or -1. */
static PyObject* detect(PyObject* self, PyObject* args) {
    (void)self;
    long long raw_bytes;
    if (!PyArg_ParseTuple(args, "L:detect", &raw_bytes)) return NULL;
    const raw2bmp_mode* mode = raw2bmp_detect((int64_t)raw_bytes);
    for (size_t i = 0; mode != NULL && i < raw2bmp_mode_count(); ++i) {
        if (raw2bmp_mode_at(i) == mode) return PyLong_FromSize_t(i);
    }
    return PyLong_FromLong(-1);
}

/* to_pixels(raw, flags, pixels): the whole picture into pixels, a
 * contiguous buffer of exactly height rows of width * 3 (or 4) bytes; with
 * pixels None, into a new bytes object, which it returns. */
static PyObject* to_pixels(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer raw;
    unsigned int flags;
    PyObject* out;
    if (!PyArg_ParseTuple(args, "y*IO:to_pixels", &raw, &flags, &out)) return NULL;
    const raw2bmp_mode* mode = raw2bmp_detect((int64_t)raw.len);
    if (mode == NULL) {
        PyBuffer_Release(&raw);
        return status_error(RAW2BMP_UNKNOWN_SIZE);
    }
    Py_ssize_t row = (Py_ssize_t)mode->width * ((flags & RAW2BMP_ALPHA) ? 4 : 3);
    Py_ssize_t bytes = row * mode->height;
    Py_buffer pixels = {0};
    PyObject* made = NULL;
    void* target;
    if (out == Py_None) {
        made = PyBytes_FromStringAndSize(NULL, bytes);
        target = made != NULL ? PyBytes_AsString(made) : NULL;
    } else {
        target = writable(out, &pixels, bytes, "pixels") == 0 ? pixels.buf : NULL;
    }
    if (target == NULL) {
        Py_XDECREF(made);
        PyBuffer_Release(&raw);
        return NULL;
    }
    PyThreadState* thread = PyEval_SaveThread(); /* the GIL let go while it runs */
    raw2bmp_status status = raw2bmp_to_pixels(raw.buf, (size_t)raw.len, flags, target, (size_t)bytes, (ptrdiff_t)row);
    PyEval_RestoreThread(thread);
    if (made == NULL) PyBuffer_Release(&pixels);
    PyBuffer_Release(&raw);
    if (status != RAW2BMP_OK) {
        Py_XDECREF(made);
        return status_error(status);
    }
    if (made != NULL) return made;
    Py_RETURN_NONE;
}

/* to_planes(raw, y, cb, cr): the camera's samples into three contiguous
 * buffers, each exactly its plane. */
static PyObject* to_planes(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer raw;
    PyObject *y_out, *cb_out, *cr_out;
    if (!PyArg_ParseTuple(args, "y*OOO:to_planes", &raw, &y_out, &cb_out, &cr_out)) return NULL;
    const raw2bmp_mode* mode = raw2bmp_detect((int64_t)raw.len);
    if (mode == NULL) {
        PyBuffer_Release(&raw);
        return status_error(RAW2BMP_UNKNOWN_SIZE);
    }
    Py_ssize_t chroma = (Py_ssize_t)mode->chroma_width * mode->chroma_height;
    Py_buffer y, cb, cr;
    if (writable(y_out, &y, (Py_ssize_t)mode->width * mode->height, "y") != 0) {
        PyBuffer_Release(&raw);
        return NULL;
    }
    if (writable(cb_out, &cb, chroma, "cb") != 0) {
        PyBuffer_Release(&y);
        PyBuffer_Release(&raw);
        return NULL;
    }
    if (writable(cr_out, &cr, chroma, "cr") != 0) {
        PyBuffer_Release(&cb);
        PyBuffer_Release(&y);
        PyBuffer_Release(&raw);
        return NULL;
    }
    raw2bmp_planes planes = {y.buf, mode->width, (size_t)y.len, cb.buf, cr.buf, mode->chroma_width, (size_t)cb.len};
    PyThreadState* thread = PyEval_SaveThread();
    raw2bmp_status status = raw2bmp_to_planes(raw.buf, (size_t)raw.len, &planes);
    PyEval_RestoreThread(thread);
    PyBuffer_Release(&cr);
    PyBuffer_Release(&cb);
    PyBuffer_Release(&y);
    PyBuffer_Release(&raw);
    if (status != RAW2BMP_OK) return status_error(status);
    Py_RETURN_NONE;
}

/* to_bmp(raw, flags) -> the BMP file as a new bytes object. */
static PyObject* to_bmp(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer raw;
    unsigned int flags;
    if (!PyArg_ParseTuple(args, "y*I:to_bmp", &raw, &flags)) return NULL;
    const raw2bmp_mode* mode = raw2bmp_detect((int64_t)raw.len);
    if (mode == NULL) {
        PyBuffer_Release(&raw);
        return status_error(RAW2BMP_UNKNOWN_SIZE);
    }
    PyObject* bmp = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)mode->bmp_bytes);
    if (bmp == NULL) {
        PyBuffer_Release(&raw);
        return NULL;
    }
    char* bytes = PyBytes_AsString(bmp);
    PyThreadState* thread = PyEval_SaveThread();
    raw2bmp_status status = raw2bmp_to_bmp(raw.buf, (size_t)raw.len, flags, bytes, (size_t)mode->bmp_bytes);
    PyEval_RestoreThread(thread);
    PyBuffer_Release(&raw);
    if (status != RAW2BMP_OK) {
        Py_DECREF(bmp);
        return status_error(status);
    }
    return bmp;
}

static PyMethodDef methods[] = {
    {"version", version, METH_NOARGS, "The library's version."},
    {"modes", modes, METH_NOARGS, "The library's modes as plain tuples."},
    {"detect", detect, METH_VARARGS, "The index of the mode of a file of this size, or -1."},
    {"to_pixels", to_pixels, METH_VARARGS, "The picture into a buffer of its pixels."},
    {"to_planes", to_planes, METH_VARARGS, "The camera's samples into three buffers."},
    {"to_bmp", to_bmp, METH_VARARGS, "The BMP file as bytes."},
    {NULL, NULL, 0, NULL},
};

static int add_constants(PyObject* module) {
    if (PyModule_AddIntConstant(module, "INTERPOLATE", RAW2BMP_INTERPOLATE) != 0) return -1;
    if (PyModule_AddIntConstant(module, "RGB", RAW2BMP_RGB) != 0) return -1;
    if (PyModule_AddIntConstant(module, "ALPHA", RAW2BMP_ALPHA) != 0) return -1;
    if (PyModule_AddIntConstant(module, "PLANAR", RAW2BMP_PLANAR) != 0) return -1;
    if (PyModule_AddIntConstant(module, "PACKED", RAW2BMP_PACKED) != 0) return -1;
    return 0;
}

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "raw2bmp._raw2bmp",
    "The raw2bmp library's calls (use the raw2bmp package).",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__raw2bmp(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module != NULL && add_constants(module) != 0) Py_CLEAR(module);
    return module;
}
