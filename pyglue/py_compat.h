/* The few interpreter calls our modules are written against, on Python 3 and,
 * unchanged, on Python 2.7:
 *   Py_InitModule4(name, methods, doc, self, apiver)  module creation
 *   PyInt_FromLong(v)                                   a new integer object
 *   SUMFORMS_MODULE_INIT(name)                          the init entry
 *   SUMFORMS_MODULE_RETURN(module)                      its return
 * On Python 2 the interpreter's own definitions are used. */
#ifndef SUMFORMS_PY_COMPAT_H
#define SUMFORMS_PY_COMPAT_H

#include <Python.h>

#if PY_MAJOR_VERSION >= 3

#define PyInt_FromLong PyLong_FromLong

/* Python 3 keeps a pointer to the definition for the module's lifetime, so it
 * is static; one module per translation unit uses this layer. The api version
 * argument has no Python 3 meaning and is ignored. */
static PyModuleDef sumforms_module_definition;

static inline PyObject* sumforms_init_module4(const char* name, PyMethodDef* methods, const char* doc,
                                              PyObject* self, int apiver) {
  (void)self;
  (void)apiver;
  PyModuleDef initial = {PyModuleDef_HEAD_INIT, name, doc, -1, methods, NULL, NULL, NULL, NULL};
  sumforms_module_definition = initial;
  return PyModule_Create(&sumforms_module_definition);
}
#define Py_InitModule4(name, methods, doc, self, apiver) \
  sumforms_init_module4((name), (methods), (doc), (self), (apiver))

#define SUMFORMS_MODULE_INIT(name) PyMODINIT_FUNC PyInit_##name(void)
#define SUMFORMS_MODULE_RETURN(module) return (module)

#else /* Python 2 */

/* Python 2's PyMODINIT_FUNC carries no visibility; builds with hidden
 * symbols must still export the init entry. */
#if defined(__GNUC__) && defined(__cplusplus)
#define SUMFORMS_MODULE_INIT(name) extern "C" __attribute__((visibility("default"))) void init##name(void)
#elif defined(__GNUC__)
#define SUMFORMS_MODULE_INIT(name) __attribute__((visibility("default"))) void init##name(void)
#else
#define SUMFORMS_MODULE_INIT(name) PyMODINIT_FUNC init##name(void)
#endif
#define SUMFORMS_MODULE_RETURN(module) \
  do {                                 \
    (void)(module);                    \
    return;                            \
  } while (0)

#endif

#endif /* SUMFORMS_PY_COMPAT_H */
