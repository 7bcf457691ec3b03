/*
 * Turns a failure into trace lines: an Error gives its kind, its text, the OS message for a
 * nonzero code, and the place it was raised. Any other std::exception gives its demangled type
 * name and text, with no place. An exception_ptr is rethrown so that it can be sorted into one of
 * these cases. describe_failure joins the lines into one string.
 */
#include "common/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace tarvex {

namespace {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer that the unique_ptr frees. A nonzero status falls
    // back to the raw type name.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Error::Error(const std::string& what, int system_error, std::source_location where)
    : std::runtime_error(what), system_error_(system_error), where_(where) {}

std::vector<std::string> trace_lines(const std::exception& failure) {
    // dynamic_cast lets subclasses such as SystemError reach their own kind().
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        std::string text = "Traceback: ";
        text += own->kind();
        text += ": ";
        text += own->what();
        if (own->system_error() != 0) {
            text += " (error " + std::to_string(own->system_error()) + ": " +
                    std::system_category().message(own->system_error()) + ")";
        }
        return {text, "  raised at " + std::string(own->where().file_name()) + ":" +
                          std::to_string(own->where().line()) + " in " + own->where().function_name()};
    }
    return {"Traceback: " + demangled_type_name(typeid(failure)) + ": " + failure.what(),
            "  raised at an unknown place"};
}

std::vector<std::string> trace_lines(const std::exception_ptr& failure) {
    // A null pointer, or a thrown value that is not a std::exception, yields a single line.
    if (!failure) return {"Traceback: no failure recorded"};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& caught) {
        return trace_lines(caught);
    } catch (...) {
        return {"Traceback: a failure of unknown type"};
    }
}

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    // The "\n" goes between lines, with none after the last.
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

}  // namespace

std::string describe_failure(const std::exception& failure) {
    return joined(trace_lines(failure));
}

std::string describe_failure(const std::exception_ptr& failure) {
    return joined(trace_lines(failure));
}

}  // namespace tarvex
