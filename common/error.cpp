#include "common/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <system_error>
#include <memory>
#include <typeinfo>

namespace tarvex {

namespace {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Error::Error(const std::string& what, int system_error, std::source_location where)
    : std::runtime_error(what), system_error_(system_error), where_(where) {}

std::string describe_failure(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        std::string text = "Traceback: ";
        text += own->kind();
        text += ": ";
        text += own->what();
        if (own->system_error() != 0) {
            text += " (error " + std::to_string(own->system_error()) + ": " +
                    std::system_category().message(own->system_error()) + ")";
        }
        text += "\n  raised at ";
        text += own->where().file_name();
        text += ":";
        text += std::to_string(own->where().line());
        text += " in ";
        text += own->where().function_name();
        return text;
    }
    return "Traceback: " + demangled_type_name(typeid(failure)) + ": " + failure.what() +
           "\n  raised at an unknown place";
}

std::string describe_failure(const std::exception_ptr& failure) {
    if (!failure) return "Traceback: no failure recorded";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& caught) {
        return describe_failure(caught);
    } catch (...) {
        return "Traceback: a failure of unknown type";
    }
}

}  // namespace tarvex
