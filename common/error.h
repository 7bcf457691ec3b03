#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// The one failure type of the project. It carries a short context ("bind [::]:8080"),
// the system error number where the OS gave one (0 otherwise), and where it was raised.
class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& what, int system_error = 0,
                   std::source_location where = std::source_location::current());

    int system_error() const noexcept { return system_error_; }
    const std::source_location& where() const noexcept { return where_; }
    // The kind written in traces, e.g. "SystemError".
    virtual const char* kind() const noexcept { return "Error"; }

   private:
    int system_error_;
    std::source_location where_;
};

// A call into the OS failed; system_error() holds errno (or the Winsock code).
class SystemError : public Error {
   public:
    using Error::Error;
    const char* kind() const noexcept override { return "SystemError"; }
};

// The bind of a connection's source address failed; address() names it ("240.1.2.3").
class SourceBindError : public SystemError {
   public:
    SourceBindError(const std::string& what, int system_error, std::string address,
                    std::source_location where = std::source_location::current())
        : SystemError(what, system_error, where), address_(std::move(address)) {}
    const std::string& address() const noexcept { return address_; }
    const char* kind() const noexcept override { return "SourceBindError"; }

   private:
    std::string address_;
};

// Outside text (a listing line, a command-line argument) is not in the expected form.
class ParseError : public Error {
   public:
    using Error::Error;
    const char* kind() const noexcept override { return "ParseError"; }
};

// The console interrupt (Ctrl+C, SIGINT, SIGTERM) reached a blocking call or the loop.
class ConsoleInterrupt : public Error {
   public:
    explicit ConsoleInterrupt(std::source_location where = std::source_location::current())
        : Error("console interrupt", 0, where) {}
    const char* kind() const noexcept override { return "ConsoleInterrupt"; }
};

// The lines written after a record that carries a failure: kind and text, then place.
// The text is the failure's own and may hold any character, line breaks included.
std::vector<std::string> trace_lines(const std::exception& failure);
// Same, for whatever is held by an exception_ptr (non-std exceptions included).
std::vector<std::string> trace_lines(const std::exception_ptr& failure);

// The trace lines joined by "\n".
std::string describe_failure(const std::exception& failure);
std::string describe_failure(const std::exception_ptr& failure);

}  // namespace tarvex
