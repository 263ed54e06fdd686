// The single-upload commands. No command-line client ships with the server: these pages say what such a
// client's commands would be, each beside the REST call and the MCP tool that do the same.
#include "web/docs/records.hpp"

namespace web::docs {

namespace {

// help_output prints this line for every command, indent included, so each command's usage has to
// name <REPO>.
constexpr std::string_view kRepoArgument = "  <REPO>  Repo locator (`teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`)";
constexpr std::string_view kUuidArgument = "  <UUID>  File upload UUID";
// For commands whose only option is help. Those with more options write their own help line,
// padded to suit their longer option names.
constexpr std::string_view kShortHelp = "  -h, --help  Print help";

// Entries are filled by position, and the first six members share one type, so two swapped strings
// still compile and end up in the wrong part of the page. The views point at string literals;
// example owns its text because some entries build it with join_lines.
struct Command {
    std::string_view slug, page_id, summary, usage, note, description;
    bool takes_uuid;
    std::vector<std::string_view> options;
    std::string example;
};

// Lays the text out as description, usage, arguments and options, with a blank line between
// sections and no feed at the end. For delete-file-upload the usage line reads "Usage: voskarn-cli
// delete-file-upload <REPO> <UUID>".
std::string help_output(const Command& c) {
    std::string out = std::string(c.description) + "\n\nUsage: voskarn-cli " + std::string(c.usage) + "\n\nArguments:\n" +
                      std::string(kRepoArgument) + "\n";
    // takes_uuid is not worked out from usage: a command whose usage names <UUID> must also set
    // it, or the argument list would leave the UUID out.
    if (c.takes_uuid) out += std::string(kUuidArgument) + "\n";
    out += "\nOptions:";
    for (auto option : c.options) out += "\n" + std::string(option);
    return out;
}

}  // namespace

const std::vector<RecordPage<CliReferencePage>>& cli_record_pages() {
    // Built on the first call and kept until the program ends, so the pointers that
    // find_cli_record takes into the vector stay good. The language runs this initialiser once
    // even when several threads arrive together.
    static const std::vector<RecordPage<CliReferencePage>> pages = [] {
        // This table lives only while the lambda runs. slug and page_id can still be handed on as
        // views because they look at literals; a slug assembled at run time would dangle once the
        // table is gone.
        const std::vector<Command> commands = {
            {"list-file-uploads",
             "cli-file-uploads-list",
             "List repo-scoped file uploads.",
             "list-file-uploads <REPO>",
             "Lists the uploads that belong to the target repo.",
             "List file uploads for a repo.",
             false,
             {kShortHelp},
             "voskarn-cli list-file-uploads teams/platform/website"},
            {"get-file-upload",
             "cli-file-uploads-get",
             "Get file upload metadata by UUID.",
             "get-file-upload <REPO> <UUID>",
             "Returns the upload record as JSON.",
             "Get file upload metadata.",
             true,
             {kShortHelp},
             "voskarn-cli get-file-upload teams/platform/website a1b2c3d4-..."},
            {"create-file-upload",
             "cli-file-uploads-create",
             "Upload a local file to a repo.",
             "create-file-upload [OPTIONS] --file <FILE> <REPO>",
             "Reads the file from disk and sends it as multipart form data.",
             "Upload a local file to a repo.",
             false,
             {"      --file <FILE>            Local file path to upload", "      --description <TEXT>      Optional description",
              "      --content-type <TYPE>     Declared upload content type",
              "  -h, --help                    Print help (see more with '--help')"},
             join_lines(
                 {"voskarn-cli create-file-upload website \\", "  --file ./screenshot.png \\", "  --description \"Build screenshot\""})},
            {"update-file-upload",
             "cli-file-uploads-update",
             "Update file upload metadata.",
             "update-file-upload [OPTIONS] <REPO> <UUID>",
             "Updates the editable metadata for the upload.",
             "Update file upload metadata.",
             true,
             {"      --description <TEXT>  New description value", "  -h, --help                Print help (see more with '--help')"},
             join_lines({"voskarn-cli update-file-upload website a1b2c3d4-... \\", "  --description \"updated desc\""})},
            {"delete-file-upload",
             "cli-file-uploads-delete",
             "Delete a file upload.",
             "delete-file-upload <REPO> <UUID>",
             "Deletes are permanent from the caller's perspective.",
             "Delete a file upload.",
             true,
             {kShortHelp},
             "voskarn-cli delete-file-upload website a1b2c3d4-..."},
            {"download-file-upload-content",
             "cli-file-uploads-download",
             "Download the stored bytes for a file upload.",
             "download-file-upload-content [OPTIONS] <REPO> <UUID>",
             "Writes the raw bytes to stdout unless `--output` is set.",
             "Download the stored bytes for a file upload.",
             true,
             {"      --output <PATH>  Write the bytes to a file instead of stdout",
              "  -h, --help           Print help (see more with '--help')"},
             "voskarn-cli download-file-upload-content website a1b2c3d4-... --output ./screenshot.png"},
        };
        std::vector<RecordPage<CliReferencePage>> out;
        for (const auto& c : commands) {
            // usage serves twice: as the page's single usage line and, behind the program name,
            // inside help_output. summary and description stay apart: the first goes to the page,
            // the second heads the help text.
            out.push_back({c.slug, c.page_id,
                           CliReferencePage{.heading = std::string(c.slug),
                                            .summary = std::string(c.summary),
                                            .commands = {std::string(c.usage)},
                                            .example = c.example,
                                            .help_output = help_output(c),
                                            .notes = {std::string(c.note)}}});
        }
        return out;
    }();
    return pages;
}

}  // namespace web::docs
