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

namespace {

// Readers mostly ask for a result's columns in the order its statement lists them, so the search starts just
// after the column this thread found last in the same result, then tries that column again (a reader that
// tests a column for NULL before it decodes the record asks for it twice); it still goes round every column.
thread_local const pg_result* t_last_result = nullptr;
thread_local int t_last_column = -1;

// Exact comparison: the server's column labels are already case-folded as the query wrote them.
bool labelled(const pg_result* res, int i, std::string_view name) {
    const char* label = PQfname(res, i);
    return std::strncmp(label, name.data(), name.size()) == 0 && label[name.size()] == '\0';
}

int find_column(const pg_result* res, std::string_view name) {
    int n = PQnfields(res);
    auto found = [&](int i) {
        t_last_result = res;
        t_last_column = i;
        return i;
    };
    // A result freed and another made at the same address may have fewer columns.
    const int last = res == t_last_result && t_last_column < n ? t_last_column : -1;
    if (last >= 0) {
        // After the last column comes the first: the next record of the result, or the next result made where
        // this thread's last one was freed.
        const int next = last + 1 < n ? last + 1 : 0;
        if (labelled(res, next, name)) return found(next);
        if (labelled(res, last, name)) return found(last);
    }
    const int start = last >= 0 ? (last + 2) % n : 0;
    for (int k = 0; k < n; ++k) {
        int i = start + k < n ? start + k : start + k - n;
        if (labelled(res, i, name)) return found(i);
    }
    return -1;
}

}  // namespace

int Result::column(std::string_view name) const { return res_ ? find_column(res_.get(), name) : -1; }

int Row::column_index(std::string_view column) const { return res_ ? find_column(res_.get(), column) : -1; }

Row::Cell Row::cell_at(int c) const {
    if (PQgetisnull(res_.get(), row_, c)) return Cell{nullptr, 0};
    return Cell{PQgetvalue(res_.get(), row_, c), static_cast<std::size_t>(PQgetlength(res_.get(), row_, c))};
}

Error Row::missing(std::string_view column) { return decode_error(fmt::format("no column named \"{}\" in the result", column)); }

bool Row::is_null(std::string_view column) const {
    const int c = column_index(column);
    return c >= 0 && cell_at(c).text == nullptr;
}

Error Row::annotate(Error e, std::string_view column) {
    // A codec's own message is kept as the text (enumerations have exact texts); the column goes to the cause
    // unless the codec set one.
    if (e.message == "unexpected NULL") e.message = fmt::format("unexpected NULL in column \"{}\"", column);
    else if (e.cause.empty()) e.cause = fmt::format("column \"{}\"", column);
    return e;
}

}  // namespace pg
