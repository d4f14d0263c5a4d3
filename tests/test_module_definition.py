"""The module definition itself, read through PyInit_quarn with ctypes: the
slots an interpreter sees when it loads the shared object."""

import ctypes
import sys

import quarn

PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_GIL = 1, 2, 3, 4
PY_MOD_GIL_NOT_USED = 1


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),  # PyModuleDef_Base: the object header,
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),  # then m_init, m_index, m_copy
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(ModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


def module_definition():
    library = ctypes.PyDLL(quarn.__file__)
    library.PyInit_quarn.restype = ctypes.POINTER(ModuleDef)
    return library.PyInit_quarn().contents


def slots(definition):
    found, k = {}, 0
    while definition.m_slots[k].slot != 0:
        found[definition.m_slots[k].slot] = definition.m_slots[k].value
        k += 1
    return found


def test_definition_fields():
    definition = module_definition()
    assert definition.m_name == b"quarn"
    assert definition.m_doc == b""
    assert definition.m_size == 0
    assert definition.m_methods  # intersect, union, save, load
    assert not (definition.m_traverse or definition.m_clear or definition.m_free)


def test_slots_declare_exec_and_no_gil_need_where_the_interpreter_knows_it():
    found = slots(module_definition())
    assert PY_MOD_EXEC in found
    assert PY_MOD_CREATE not in found and PY_MOD_MULTIPLE_INTERPRETERS not in found
    if sys.version_info >= (3, 13):
        assert found.get(PY_MOD_GIL) == PY_MOD_GIL_NOT_USED
    else:
        assert PY_MOD_GIL not in found
