// Errors of the native layers: a message, an optional chain of causes and the
// source position where the error was raised.
//
// The contract between the core and the binding:
// - Every failure that input, files or arguments can cause is a value: an
//   operation that can fail returns `Result<T>` and passes a failure on with
//   `return fail(std::move(result.error()));`, adding context with
//   `Error(...).caused_by(...)` rather than rewriting a message.
// - Running out of memory is the one failure that is not a value: any
//   allocation in the core may throw `std::bad_alloc`, from the calling thread
//   or from a pool task (oneTBB carries a task's exception to the thread that
//   waits for it). The binding runs every entry point inside one guard that
//   turns it into MemoryError; nothing else is thrown.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace tessark {

// Which Python exception class an error becomes at the module boundary.
enum class ErrorKind : unsigned char {
  Runtime,   // load and build failures: RuntimeError with the full report
  Type,      // TypeError
  Value,     // ValueError
  OS,        // OSError
  Overflow,  // OverflowError
  Assertion, // an internal invariant that ordinary input can reach
};

class Error {
public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Runtime,
                 std::source_location where = std::source_location::current())
      : message_(std::move(message)), kind_(kind), where_(where) {}

  // Wraps `cause` beneath this error ("Caused by:" in the report).
  Error&& caused_by(Error cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }
  Error& caused_by(Error cause) & {
    causes_.push_back(std::move(cause));
    return *this;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::vector<Error>& causes() const { return causes_; }
  const std::source_location& where() const { return where_; }
  // The errno behind an operating-system failure; 0 for any other error.
  int os_code() const { return os_code_; }
  void set_os_code(int code) { os_code_ = code; }
  // An operating-system failure to write (a full disk, read-only storage),
  // as opposed to one to read.
  bool is_write_failure() const { return write_failure_; }
  void set_write_failure() { write_failure_ = true; }

  // The message, then "Caused by:" with every cause (depth first) one per
  // line, then "Location:" with the position.
  std::string report() const;

private:
  std::string message_;
  std::vector<Error> causes_;
  ErrorKind kind_;
  int os_code_ = 0;
  bool write_failure_ = false;
  std::source_location where_;
};

template <class T> using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Runtime,
                                   std::source_location where = std::source_location::current()) {
  return std::unexpected<Error>(Error(std::move(message), kind, where));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Debug notation used inside messages: strings in double quotes with
// backslash escapes, single bytes as 0x followed by two lowercase digits.
std::string quoted(std::string_view text);
std::string hex_byte(unsigned char byte);

} // namespace tessark
