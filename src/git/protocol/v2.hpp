#pragma once
// Upload-pack protocol v2: the capability advertisement, request sections, ls-refs and fetch.
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/protocol/upload_job.hpp"

namespace git::protocol::v2 {

std::string capability_advertisement();

// A v2 request split into its sections; a refusal carries the message of the first fault found.
struct Request {
    std::string command;
    std::vector<std::string_view> args;  // section 1 data lines, untrimmed
};

// Steps that need no repository: sections, header lines, command. `object_format` is set when given.
std::expected<Request, std::string> parse_request(std::string_view body, std::string* object_format);

// The ls-refs answer body, or the message of its refusal.
std::expected<std::string, std::string> ls_refs(git_repository* repo, std::string_view default_branch,
                                                const std::vector<std::string_view>& args);

Prepared fetch(git_repository* repo, const std::string& repo_path, const std::vector<std::string_view>& args);

void write_section_line(std::string& out, std::string_view text, bool sideband_all);
void encode_err_line(std::string& out, std::string_view message, bool sideband_all);

}  // namespace git::protocol::v2
