#include "pg/result.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace pg {

Result::Result(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

std::size_t Result::size() const { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }

Row Result::operator[](std::size_t i) const { return Row(res_, static_cast<int>(i)); }

Result::iterator Result::begin() const { return iterator(this, 0); }
Result::iterator Result::end() const { return iterator(this, size()); }

std::uint64_t Result::affected() const {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_.get());
    std::uint64_t n = 0;
    if (t && *t) std::from_chars(t, t + std::strlen(t), n);
    return n;
}

std::string_view Result::command_tag() const {
    if (!res_) return {};
    const char* t = PQcmdStatus(res_.get());
    return t ? std::string_view(t) : std::string_view();
}

int Result::column(std::string_view name) const {
    if (!res_) return -1;
    // Exact comparison: the server's column labels are already case-folded as the query wrote them.
    int n = PQnfields(res_.get());
    for (int i = 0; i < n; ++i)
        if (name == PQfname(res_.get(), i)) return i;
    return -1;
}

std::expected<Row::Cell, Error> Row::cell(std::string_view column) const {
    int c = -1;
    if (res_) {
        int n = PQnfields(res_.get());
        for (int i = 0; i < n && c < 0; ++i)
            if (column == PQfname(res_.get(), i)) c = i;
    }
    if (c < 0) return std::unexpected(decode_error(fmt::format("no column named \"{}\" in the result", column)));
    if (PQgetisnull(res_.get(), row_, c)) return Cell{nullptr, 0};
    return Cell{PQgetvalue(res_.get(), row_, c), static_cast<std::size_t>(PQgetlength(res_.get(), row_, c))};
}

bool Row::is_null(std::string_view column) const {
    auto c = cell(column);
    return c && c->text == nullptr;
}

Error Row::annotate(Error e, std::string_view column) {
    // A codec's own message is kept as the text (enumerations have exact texts); the column goes to the cause
    // unless the codec set one.
    if (e.message == "unexpected NULL") e.message = fmt::format("unexpected NULL in column \"{}\"", column);
    else if (e.cause.empty()) e.cause = fmt::format("column \"{}\"", column);
    return e;
}

}  // namespace pg
