// Error kinds shared by the driver and the backends. Every error the program raises on
// purpose derives from velk::Error; the driver maps the expected ones to exit statuses in
// one place, and the unexpected-error handler names the type of anything else.
#pragma once

#include <stdexcept>
#include <string>

namespace velk {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Error() : std::runtime_error("") {}
};

// "value error" kinds: the input or an argument has a value the program refuses.
class ValueError : public Error {
 public:
  using Error::Error;
};
class RuntimeError : public Error {
 public:
  using Error::Error;
};
// A file could not be read (missing path, permission, I/O failure).
class IOError : public Error {
 public:
  using Error::Error;
};

// An operation that this object (a backend, a build without some module) does not provide.
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class UnsupportedRuntimeError : public RuntimeError { public: using RuntimeError::RuntimeError; };
class UnsupportedFormatError : public ValueError { public: using ValueError::ValueError; };
class UnsupportedArchError : public ValueError { public: using ValueError::ValueError; };
class UnsupportedOSError : public ValueError { public: using ValueError::ValueError; };
class EmptyReportError : public ValueError { public: using ValueError::ValueError; };
class InvalidArgument : public ValueError { public: using ValueError::ValueError; };
class NonExistantFunctionError : public ValueError { public: using ValueError::ValueError; };
class NonExistantProcessError : public ValueError { public: using ValueError::ValueError; };

// Raised by the readers of untrusted bytes (bounded reader, PE, ELF, ...).
class ParseError : public ValueError { public: using ValueError::ValueError; };
class PEFormatError : public ParseError { public: using ParseError::ParseError; };
class ELFError : public ParseError { public: using ParseError::ParseError; };
// Raised by the small ELF header reader of the operating-system detection.
class CorruptElfFile : public ParseError { public: using ParseError::ParseError; };

// Raised by a step of the driver that has logged its message and wants the run to end.
class ShouldExitError : public Error {
 public:
  explicit ShouldExitError(int status_code)
      : Error("should exit: " + std::to_string(status_code)), status_code(status_code) {}
  int status_code;
};

// The unqualified name of an exception's dynamic type, for messages ("ValueError").
std::string exception_type_name(const std::exception& e);

}  // namespace velk
