#include "lib/arrow_input.hpp"

#include "lib/arrow_abi.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace tessark::py {
namespace {

using arrow::ArrowArray;
using arrow::ArrowArrayStream;
using arrow::ArrowSchema;
using arrow::Owned;

enum class StringLayout { Utf8, LargeUtf8, View };

bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

std::string_view format_of(const ArrowSchema& schema) { return schema.format ? schema.format : ""; }

std::optional<StringLayout> string_layout(const ArrowSchema& schema) {
  if (schema.dictionary) return std::nullopt;
  const std::string_view format = format_of(schema);
  if (format == "u") return StringLayout::Utf8;
  if (format == "U") return StringLayout::LargeUtf8;
  if (format == "vu") return StringLayout::View;
  return std::nullopt;
}

// A text column's layout, and whether it is the one column of a struct (a
// table or query result of one column, such as DuckDB's); TypeError naming
// the format of anything else.
struct ColumnType {
  StringLayout layout;
  bool in_struct;
};

std::optional<ColumnType> column_type(const ArrowSchema& schema) {
  if (auto layout = string_layout(schema)) return ColumnType{*layout, false};
  const std::string_view format = format_of(schema);
  const bool one_column = format == "+s" && schema.n_children == 1 && schema.children;
  if (one_column) {
    if (auto layout = string_layout(*schema.children[0])) return ColumnType{*layout, true};
  }
  std::string message = "expected an Arrow array of strings (format 'u', 'U' or 'vu'), got ";
  if (schema.dictionary) message += "a dictionary-encoded array of ";
  message += "format '" + std::string(format) + "'";
  if (one_column) {
    message += " (a struct of one column, of format '" +
               std::string(format_of(*schema.children[0])) + "')";
  } else if (format == "+s") {
    message += " (a struct, such as a table of " + std::to_string(schema.n_children) +
               " columns: pass one of its columns)";
  }
  type_error(message);
  return std::nullopt;
}

// Whether row i of `array` is null (its validity bit unset).
bool unset(const ArrowArray& array, int64_t i) {
  if (array.null_count == 0 || !array.buffers[0]) return false;
  const auto* bits = static_cast<const uint8_t*>(array.buffers[0]);
  const int64_t at = array.offset + i;
  return ((bits[at >> 3] >> (at & 7)) & 1) == 0;
}

// The rows of the arrays of one text column, appended in order to a
// batch's documents; `row` counts them across chunks for messages.
class StringRows {
public:
  StringRows(ColumnType type, bool skip_nulls, DocumentBatch& out)
      : type_(type), skip_nulls_(skip_nulls), out_(out) {}

  // Every row of `array`; false with ValueError set.
  bool append(const ArrowArray& array) {
    if (!shaped(array)) return false;
    if (!type_.in_struct) return append_rows(array);
    // The struct's rows are its child's from the struct's offset on, null
    // where either is.
    if (array.n_children != 1 || !array.children || !array.children[0] || array.n_buffers < 1)
      return malformed("a struct of one column has one child");
    ArrowArray column = *array.children[0];
    if (!shaped(column)) return false;
    if (column.length - array.offset < array.length)
      return malformed("a child shorter than its struct");
    column.offset += array.offset;
    column.length = array.length;
    outer_ = &array;
    const bool appended = append_rows(column);
    outer_ = nullptr;
    return appended;
  }

private:
  bool shaped(const ArrowArray& array) {
    if (array.length >= 0 && array.offset >= 0 && array.buffers) return true;
    return malformed("negative length or offset, or no buffers");
  }

  bool append_rows(const ArrowArray& array) {
    if (array.length == 0) return true;
    // Room grows geometrically: a stream of many small chunks must not
    // reallocate the views at every chunk.
    const size_t needed = out_.documents.size() + size_t(array.length);
    if (needed > out_.documents.capacity())
      out_.documents.reserve(std::max(needed, 2 * out_.documents.capacity()));
    switch (type_.layout) {
    case StringLayout::Utf8: return append_offsets<int32_t>(array);
    case StringLayout::LargeUtf8: return append_offsets<int64_t>(array);
    case StringLayout::View: return append_views(array);
    }
    return true;
  }

  bool malformed(const std::string& what) {
    return value_error("malformed Arrow array (row " + std::to_string(row_) + "): " + what);
  }

  // Row i of `array` (the column), or of the struct holding it, is null.
  bool is_null(const ArrowArray& array, int64_t i) const {
    return unset(array, i) || (outer_ && unset(*outer_, i));
  }

  // A null row: an empty document, or ValueError naming it.
  bool null_row() {
    if (!skip_nulls_) {
      return value_error("row " + std::to_string(row_) +
                         " is null (skip_nulls=True encodes nulls as empty rows)");
    }
    out_.documents.emplace_back();
    ++row_;
    return true;
  }

  // string and large_string: validity, offsets, data. The data buffer's
  // size is not part of the interface; offsets must not decrease.
  template <class Offset> bool append_offsets(const ArrowArray& array) {
    if (array.n_buffers != 3 || !array.buffers[1]) return malformed("a string array has 3 buffers");
    const auto* offsets = static_cast<const Offset*>(array.buffers[1]) + array.offset;
    const char* data = array.buffers[2] ? static_cast<const char*>(array.buffers[2]) : "";
    if (offsets[0] < 0) return malformed("negative offset");
    for (int64_t i = 0; i < array.length; ++i) {
      if (offsets[i + 1] < offsets[i]) return malformed("decreasing offsets");
      if (is_null(array, i)) {
        if (!null_row()) return false;
        continue;
      }
      out_.documents.emplace_back(data + offsets[i], size_t(offsets[i + 1] - offsets[i]));
      ++row_;
    }
    return true;
  }

  // string_view: validity, 16-byte views, the data buffers, then their
  // sizes (int64). A view holds its length, then up to 12 bytes inline or
  // a prefix, a buffer index and an offset.
  bool append_views(const ArrowArray& array) {
    if (array.n_buffers < 3 || !array.buffers[1] || !array.buffers[array.n_buffers - 1])
      return malformed("a string_view array has its views and buffer sizes");
    const int64_t data_buffers = array.n_buffers - 3;
    const auto* sizes = static_cast<const int64_t*>(array.buffers[array.n_buffers - 1]);
    const auto* views = static_cast<const uint8_t*>(array.buffers[1]) + 16 * array.offset;
    for (int64_t i = 0; i < array.length; ++i, views += 16) {
      if (is_null(array, i)) {
        if (!null_row()) return false;
        continue;
      }
      int32_t length = 0;
      std::memcpy(&length, views, 4);
      if (length < 0) return malformed("negative length");
      if (length <= 12) {
        out_.documents.emplace_back(reinterpret_cast<const char*>(views + 4), size_t(length));
      } else {
        int32_t buffer = 0;
        int32_t offset = 0;
        std::memcpy(&buffer, views + 8, 4);
        std::memcpy(&offset, views + 12, 4);
        if (buffer < 0 || buffer >= data_buffers || offset < 0 ||
            int64_t(offset) + length > sizes[buffer] || !array.buffers[2 + buffer])
          return malformed("a view outside its data buffer");
        const char* data = static_cast<const char*>(array.buffers[2 + buffer]);
        out_.documents.emplace_back(data + offset, size_t(length));
      }
      ++row_;
    }
    return true;
  }

  ColumnType type_;
  bool skip_nulls_;
  DocumentBatch& out_;
  const ArrowArray* outer_ = nullptr; // the struct of the column being read
  int64_t row_ = 0;
};

// A capsule's struct, or nullptr with the exception set.
template <class T> T* capsule_struct(PyObject* capsule, const char* name) {
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

// The method `name` of obj: 1 with it in `method`, 0 when obj has none,
// -1 with the exception set.
int exported(PyObject* obj, const char* name, Ref& method) {
  method = Ref(PyObject_GetAttrString(obj, name));
  if (method) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

bool stream_error(ArrowArrayStream* stream, int code, const char* step) {
  const char* detail = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
  PyErr_Format(PyExc_RuntimeError, "Arrow stream: %s failed (error %d)%s%s", step, code,
               detail ? ": " : "", detail ? detail : "");
  return false;
}

// Every chunk of an exported stream, kept in `kept`: check(schema) once
// (false with the exception set), then read(array) for each chunk in order.
template <class Check, class Read>
bool read_stream(PyObject* capsule, arrow::Imported& kept, Check& check, Read& read) {
  auto* exported_stream = capsule_struct<ArrowArrayStream>(capsule, arrow::kStreamCapsule);
  if (!exported_stream) return false;
  if (!exported_stream->release) return value_error("the Arrow stream was already consumed");
  kept.stream = Owned<ArrowArrayStream>(exported_stream);
  ArrowArrayStream* stream = kept.stream.get();
  ArrowSchema schema_out{};
  if (int code = stream->get_schema(stream, &schema_out); code != 0)
    return stream_error(stream, code, "get_schema");
  const Owned<ArrowSchema> schema(&schema_out);
  if (!check(*schema)) return false;
  while (true) {
    ArrowArray next{};
    if (int code = stream->get_next(stream, &next); code != 0)
      return stream_error(stream, code, "get_next");
    if (!next.release) return true;
    kept.arrays.emplace_back(&next);
    if (!read(*kept.arrays.back())) return false;
  }
}

// One exported array: the (schema, array) pair of __arrow_c_array__.
template <class Check, class Read>
bool read_array(PyObject* pair, arrow::Imported& kept, Check& check, Read& read) {
  if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2)
    return type_error("__arrow_c_array__ must return a (schema, array) pair of capsules");
  auto* exported_schema =
      capsule_struct<ArrowSchema>(PyTuple_GetItem(pair, 0), arrow::kSchemaCapsule);
  if (!exported_schema) return false;
  auto* exported_array = capsule_struct<ArrowArray>(PyTuple_GetItem(pair, 1), arrow::kArrayCapsule);
  if (!exported_array) return false;
  if (!exported_schema->release || !exported_array->release)
    return value_error("the Arrow array was already consumed");
  const Owned<ArrowSchema> schema(exported_schema);
  kept.arrays.emplace_back(exported_array);
  return check(*schema) && read(*kept.arrays.back());
}

// The chunks of what `obj` exports (a stream, which covers chunked data and
// plain arrays alike, else an array), read as read_stream says: 1 when read,
// 0 when obj exports nothing, -1 with the exception set.
template <class Check, class Read>
int read_exported(PyObject* obj, arrow::Imported& kept, Check&& check, Read&& read) {
  Ref method;
  int found = exported(obj, "__arrow_c_stream__", method);
  const bool stream = found > 0;
  if (found == 0) found = exported(obj, "__arrow_c_array__", method);
  if (found <= 0) return found;
  Ref capsules(PyObject_CallNoArgs(method.get()));
  if (!capsules) return -1;
  const bool done = stream ? read_stream(capsules.get(), kept, check, read)
                           : read_array(capsules.get(), kept, check, read);
  return done ? 1 : -1;
}

// Rows of token ids from list arrays: each row's ids copied out as uint32,
// `row` counting them across chunks for messages.
class IdLists {
public:
  explicit IdLists(IdRows& out) : out_(out) {}

  // A list or large_list of integers; TypeError naming any other format.
  bool check(const ArrowSchema& schema) {
    const std::string_view format = format_of(schema);
    large_ = format == "+L";
    if ((format == "+l" || large_) && schema.n_children == 1 && schema.children &&
        !schema.children[0]->dictionary) {
      const std::string_view item = format_of(*schema.children[0]);
      if (item.size() == 1 &&
          std::string_view("cCsSiIlL").find(item[0]) != std::string_view::npos) {
        item_ = item[0];
        return true;
      }
    }
    std::string message = "expected rows of token ids: Arrow lists of integers, got format '" +
                          std::string(format) + "'";
    if ((format == "+l" || large_) && schema.n_children == 1 && schema.children)
      message += " of format '" + std::string(format_of(*schema.children[0])) + "'";
    return type_error(message);
  }

  bool read(const ArrowArray& array) {
    if (array.length < 0 || array.offset < 0 || !array.buffers || array.n_buffers != 2 ||
        !array.buffers[1] || array.n_children != 1 || !array.children || !array.children[0])
      return malformed("a list array has 2 buffers and one child");
    const ArrowArray& values = *array.children[0];
    if (values.length < 0 || values.offset < 0 || !values.buffers || values.n_buffers != 2 ||
        (values.length > 0 && !values.buffers[1]))
      return malformed("a list's values have 2 buffers");
    return large_ ? read_offsets<int64_t>(array, values) : read_offsets<int32_t>(array, values);
  }

private:
  bool malformed(const std::string& what) {
    return value_error("malformed Arrow array (row " + std::to_string(row_) + "): " + what);
  }

  bool row_error(PyObject* type, const char* what) {
    PyErr_Format(type, "row %lld: %s", static_cast<long long>(row_), what);
    return false;
  }

  template <class Offset> bool read_offsets(const ArrowArray& array, const ArrowArray& values) {
    const auto* offsets = static_cast<const Offset*>(array.buffers[1]) + array.offset;
    for (int64_t i = 0; i < array.length; ++i, ++row_) {
      if (unset(array, i)) return value_error("row " + std::to_string(row_) + " is null");
      const int64_t start = offsets[i];
      const int64_t end = offsets[i + 1];
      if (start < 0 || end < start || end > values.length)
        return malformed("offsets outside the values");
      for (int64_t j = start; j < end; ++j) {
        if (unset(values, j)) return row_error(PyExc_ValueError, "a null token id");
      }
      if (!append_ids(values, start, end)) return false;
      out_.ends.push_back(out_.ids.size());
    }
    return true;
  }

  bool append_ids(const ArrowArray& values, int64_t start, int64_t end) {
    switch (item_) {
    case 'c': return append_as<int8_t>(values, start, end);
    case 'C': return append_as<uint8_t>(values, start, end);
    case 's': return append_as<int16_t>(values, start, end);
    case 'S': return append_as<uint16_t>(values, start, end);
    case 'i': return append_as<int32_t>(values, start, end);
    case 'I': return append_as<uint32_t>(values, start, end);
    case 'l': return append_as<int64_t>(values, start, end);
    default: return append_as<uint64_t>(values, start, end);
    }
  }

  // Values [start, end) of the list's child as ids; OverflowError (the
  // message a sequence's ids give) for a value outside 0..2**32-1.
  template <class T> bool append_as(const ArrowArray& values, int64_t start, int64_t end) {
    const T* data = static_cast<const T*>(values.buffers[1]) + values.offset;
    for (int64_t j = start; j < end; ++j) {
      const T v = data[j];
      if constexpr (std::is_signed_v<T>) {
        if (v < 0)
          return row_error(PyExc_OverflowError, "out of range integral type conversion attempted");
      }
      if constexpr (sizeof(T) == 8) {
        if (uint64_t(v) > 0xFFFFFFFFu)
          return row_error(PyExc_OverflowError, "out of range integral type conversion attempted");
      }
      out_.ids.push_back(uint32_t(v));
    }
    return true;
  }

  IdRows& out_;
  bool large_ = false;
  char item_ = 'I';
  int64_t row_ = 0;
};

} // namespace

int convert_arrow(PyObject* obj, bool skip_nulls, DocumentBatch& out) {
  std::optional<StringRows> rows;
  const int read = read_exported(
      obj, out.arrow,
      [&](const ArrowSchema& schema) {
        const std::optional<ColumnType> type = column_type(schema);
        if (type) rows.emplace(*type, skip_nulls, out);
        return type.has_value();
      },
      [&](const ArrowArray& array) { return rows->append(array); });
  if (read < 0) out.documents.clear();
  return read;
}

int convert_arrow_rows(PyObject* obj, IdRows& out) {
  arrow::Imported kept; // released once the ids are copied
  IdLists lists(out);
  const int read = read_exported(
      obj, kept, [&](const ArrowSchema& schema) { return lists.check(schema); },
      [&](const ArrowArray& array) { return lists.read(array); });
  if (read < 0) {
    out.ids.clear();
    out.ends.clear();
  }
  return read;
}

} // namespace tessark::py
