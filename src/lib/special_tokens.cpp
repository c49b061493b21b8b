/*
 * Turns Python special-token arguments into native values: the two encode keywords into one
 * request, and a dict into a list of text and id pairs. Each keyword goes through the same
 * converter, which takes a str or walks an iterable, and the first failure ends the call.
 * Converters report by returning false with a Python exception set, so a caller must drop `out`,
 * which may be partly filled by then.
 */
#include "lib/special_tokens.hpp"

namespace tessark::py {
namespace {

bool special_names_type_error(const char* keyword, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected 'all' or a set of str, got %s", keyword,
               type_text(obj).c_str());
  return false;
}

bool convert_special_names(PyObject* obj, const char* keyword, bpe::SpecialTokenNames& out) {
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!utf8_of(obj, text)) return false;
    if (text != "all") return special_names_type_error(keyword, obj);
    out = bpe::SpecialTokenNames::every();
    return true;
  }
  // These are iterable too: without this test a dict would pass as its keys, and an empty bytes
  // object as an empty collection.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyDict_Check(obj))
    return special_names_type_error(keyword, obj);
  Ref iterator(PyObject_GetIter(obj));
  if (!iterator) {
    PyErr_Clear();
    return special_names_type_error(keyword, obj);
  }
  out = bpe::SpecialTokenNames::none();
  while (Ref item{PyIter_Next(iterator.get())}) {
    std::string_view name;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected str items, got %s", keyword,
                   type_text(item.get()).c_str());
      return false;
    }
    if (!utf8_of(item.get(), name)) {
      annotate_argument(keyword);
      return false;
    }
    out.names.emplace_back(name);
  }
  // PyIter_Next gives null both at the end and when the iterator raises; only the error indicator
  // tells them apart.
  return !PyErr_Occurred();
}

} // namespace

bool convert_special_request(PyObject* allowed, PyObject* disallowed, bpe::SpecialTokenRequest& out,
                             const bpe::SpecialTokenRequest& defaults) {
  // None becomes nullptr here, so the tests below know one form of absent.
  if (allowed == Py_None) allowed = nullptr;
  if (disallowed == Py_None) disallowed = nullptr;
  if (!allowed && !disallowed) {
    out = defaults;
    return true;
  }
  out = bpe::SpecialTokenRequest::tiktoken_defaults();
  if (allowed && !convert_special_names(allowed, "allowed_special", out.allowed)) return false;
  if (disallowed && !convert_special_names(disallowed, "disallowed_special", out.disallowed))
    return false;
  return true;
}

bool convert_special_token_dict(PyObject* obj, const char* name,
                                std::vector<std::pair<std::string, uint32_t>>& out) {
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a dict of str to int, got %s", name,
                 type_text(obj).c_str());
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string_view content;
    // bool is a subclass of int, so True passes as id 1.
    if (!PyUnicode_Check(key) || !PyLong_Check(value)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a dict of str to int, got %s: %s",
                   name, type_text(key).c_str(), type_text(value).c_str());
      return false;
    }
    if (!utf8_of(key, content)) {
      annotate_argument(name);
      return false;
    }
    const unsigned long long id = PyLong_AsUnsignedLongLong(value);
    // -1 is also the error return, so PyErr_Occurred decides. A negative int fails there, while
    // 4294967296 converts and fails the range test; both end in the same OverflowError.
    if ((id == (unsigned long long)-1 && PyErr_Occurred()) || id > 0xFFFFFFFFull) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s': the id of %R is not in 0 to 4294967295",
                   name, key);
      return false;
    }
    out.emplace_back(std::string(content), uint32_t(id));
  }
  return true;
}

} // namespace tessark::py
