#pragma once
// Zip and tar.gz archives of a commit's tree, streamed to the client while they are written: the writer
// produces the archive a piece at a time on the blocking pool and the answer sends each piece before the
// next is made, so no archive is ever whole in memory and a client that leaves stops the work.
#include <optional>
#include <string>
#include <string_view>

#include "web/page.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

struct ArchiveFormat {
    enum class Kind { Zip, TarGz };
    std::string_view content_type;
    std::string_view extension;
    Kind kind = Kind::Zip;

    static ArchiveFormat zip() { return {"application/zip", "zip", Kind::Zip}; }
    static ArchiveFormat tar_gz() { return {"application/gzip", "tar.gz", Kind::TarGz}; }
};

// The archive of the commit `ref` names, under "<slug>/", every entry carrying the commit's committer time,
// files in their working-tree form (line ends and `ident` as the commit's attributes and the repository's
// configuration say), links with the mode 0644; the download is named "<slug>-<name_part>.<extension>". `ref`
// is a branch or tag name (short or full), HEAD or a full commit id some branch or tag reaches, or one of
// `pull_heads` (the hidden heads of pulls the viewer sees) does; a tag is followed to its commit. NotFound
// "repo_commit" for anything else, "repo_tree" for an unreadable tree; Internal "archive" when the writer
// fails before the first piece is out (a later failure cuts the download short). The page's repository
// handle moves into the archive's producer.
boost::asio::awaitable<PageResult> build_repo_archive(RepoPage& page, const std::string& ref, ArchiveFormat format,
                                                      const std::string& name_part, const std::vector<std::string>& pull_heads = {});

}  // namespace web::repo
