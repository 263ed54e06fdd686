/*
 * Turns error values into text: a stable name for each kind, a short form for people and a full
 * form for logs.
 */
#include "tmpl/error.hpp"

#include <fmt/format.h>

namespace tmpl {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::TemplateNotFound: return "TemplateNotFound";
        case ErrorKind::CouldNotRead: return "CouldNotRead";
        case ErrorKind::Syntax: return "Syntax";
        case ErrorKind::UndefinedValue: return "UndefinedValue";
        case ErrorKind::InvalidOperation: return "InvalidOperation";
        case ErrorKind::UnknownFilter: return "UnknownFilter";
        case ErrorKind::UnknownTest: return "UnknownTest";
        case ErrorKind::UnknownFunction: return "UnknownFunction";
        case ErrorKind::MissingArgument: return "MissingArgument";
        case ErrorKind::TooManyArguments: return "TooManyArguments";
        case ErrorKind::UnknownKeywordArgument: return "UnknownKeywordArgument";
        case ErrorKind::BadArgument: return "BadArgument";
        case ErrorKind::InvalidValue: return "InvalidValue";
    }
    // Reached only by a value that matches no enumerator. With no default label above, compilers
    // can warn when a new enumerator lacks a case.
    return "Unknown";
}

std::string Error::display() const {
    if (template_name.empty()) return message;
    if (line == 0) return fmt::format("{} (in {})", message, template_name);
    return fmt::format("{} (in {}:{})", message, template_name, line);
}

std::string Error::debug() const {
    // Doubled braces are fmt's escape for a single literal brace.
    return fmt::format("Error {{ kind: {}, message: \"{}\", name: \"{}\", line: {} }}", kind_name(kind), message, template_name, line);
}

}  // namespace tmpl
