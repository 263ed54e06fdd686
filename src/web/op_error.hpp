#pragma once
// An operation's error as the web pages answer it, in one place. The page error carries the refusal's code
// (the pages' error texts are codes: Forbidden "repo_thread_write_access"); a store failure is answered as
// every store failure of a page (a driver failure logged once as Internal "db_error"). A form that shows the
// refusal instead (a flash, a re-rendered form) takes its sentence from `op_error_text`.
#include <source_location>
#include <string>

#include "ops/error.hpp"
#include "web/error.hpp"

namespace web {

WebError web_error_from_op(const ops::OpError& error, std::source_location caller = std::source_location::current());

// web_error_from_op for an operation that only reads, on a page that answers its own store reads through
// error::from_db_error: a store failure as that answers and logs it, so the operation's failure reads as
// the page's other reads do; any other error as web_error_from_op.
WebError web_error_from_read_op(const ops::OpError& error, std::source_location caller = std::source_location::current());

// A page's own refusal of a rule an operation owns, in the pages' words for it: the reason's code
// (Forbidden "repo_archived").
WebError web_refusal(WebError::Kind kind, ops::Reason reason);

// The refusal's own message ("Archived repos are read-only."), or for a store failure the page's generic
// "Something went wrong. Please try again." (the failure itself is logged by web_error_from_op, never shown).
std::string op_error_text(const ops::OpError& error);

}  // namespace web
