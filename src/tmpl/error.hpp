#pragma once
// Errors of the template engine: one enumeration, carried as values. Every error that comes from a template
// names the template and the line, so a failing page points at its source.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tmpl {

enum class ErrorKind {
    TemplateNotFound,
    CouldNotRead,
    Syntax,
    UndefinedValue,
    InvalidOperation,
    UnknownFilter,
    UnknownTest,
    UnknownFunction,
    MissingArgument,
    TooManyArguments,
    UnknownKeywordArgument,
    BadArgument,
    InvalidValue,
};

std::string_view kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::InvalidOperation;
    std::string message;
    std::string template_name;  // empty until the error meets a template
    std::size_t line = 0;       // 0 when no line is known

    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    // "message (in name:line)"; the form logs and error pages show.
    std::string display() const;
    // Kind and every field, for logs.
    std::string debug() const;
    bool located() const { return !template_name.empty(); }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) { return std::unexpected(Error(kind, std::move(message))); }

}  // namespace tmpl
