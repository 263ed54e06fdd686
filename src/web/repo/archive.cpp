#include "web/repo/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <ctime>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "git/utils/revision.hpp"
#include "http/channel.hpp"
#include "http/headers.hpp"
#include "runtime/runtime.hpp"
#include "web/repo/code_pages.hpp"
#include "web/repo/raw.hpp"
#include "web/repo/revisions.hpp"

namespace web::repo {

namespace {

namespace asio = boost::asio;

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

// About this much archive output is handed to the client at a time.
constexpr std::size_t kPiece = 256 * 1024;
// File contents go to the archive writer in slices of this size.
constexpr std::size_t kSlice = 64 * 1024;

struct Frame {
    git::TreePtr tree;
    std::size_t index = 0;
    std::string prefix;       // "<slug>/dir/"
    std::string tree_path;    // "dir/" within the repository tree ("" at the root)
    bool attributes = false;  // a .gitattributes file here or above
};

// Writes the archive of one tree step by step; used by one blocking job at a time. A warning of the archive
// library (a name the format cannot carry exactly, such as one that is not UTF-8) still writes the entry;
// only a failure ends the archive.
class ArchiveWriter {
public:
    ArchiveWriter(git::RepoPtr repo, git::Oid commit, git::TreePtr root, std::string prefix, ArchiveFormat::Kind kind, std::time_t mtime)
        : repo_(std::move(repo)), commit_(commit), mtime_(mtime) {
        a_ = archive_write_new();
        entry_ = archive_entry_new();
        bool ok = a_ && entry_;
        if (ok && kind == ArchiveFormat::Kind::Zip) {
            ok = archive_write_set_format_zip(a_) == ARCHIVE_OK && archive_write_zip_set_compression_deflate(a_) == ARCHIVE_OK;
        } else if (ok) {
            // Plain tar here: the gzip stage compresses it on another thread while the next piece is written.
            ok = archive_write_set_format_pax_restricted(a_) == ARCHIVE_OK;
        }
        ok = ok && archive_write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK;
        ok = ok && archive_write_open(a_, this, nullptr, &ArchiveWriter::on_write, nullptr) == ARCHIVE_OK;
        failed_ = !ok;
        if (ok) {
            write_dir(prefix);
            bool attrs = git_tree_entry_byname(root.get(), ".gitattributes") != nullptr;
            stack_.push_back(Frame{std::move(root), 0, std::move(prefix), "", attrs});
        }
    }
    ~ArchiveWriter() {
        if (blob_) drop_content();
        if (a_) archive_write_free(a_);
        if (entry_) archive_entry_free(entry_);
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    struct Step {
        std::string bytes;
        bool done = false;
        bool failed = false;
    };

    // Writes until about one piece of output is ready or the archive is complete.
    Step next() {
        while (!failed_ && !done_ && out_.size() < kPiece) advance();
        Step s;
        s.bytes = std::move(out_);
        out_.clear();
        s.done = done_;
        s.failed = failed_;
        return s;
    }

private:
    static la_ssize_t on_write(struct archive*, void* self, const void* buf, size_t n) {
        static_cast<ArchiveWriter*>(self)->out_.append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    }

    void advance() {
        if (blob_) {
            std::size_t n = std::min(kSlice, content_.size() - blob_offset_);
            if (n > 0 && archive_write_data(a_, content_.data() + blob_offset_, n) < 0) failed_ = true;
            blob_offset_ += n;
            if (blob_offset_ >= content_.size()) drop_content();
            return;
        }
        if (stack_.empty()) {
            failed_ = failed_ || archive_write_close(a_) < ARCHIVE_WARN;
            done_ = true;
            return;
        }
        Frame& f = stack_.back();
        if (f.index >= git_tree_entrycount(f.tree.get())) {
            stack_.pop_back();
            return;
        }
        const git_tree_entry* e = git_tree_entry_byindex(f.tree.get(), f.index++);
        std::string name = git_tree_entry_name(e);
        std::string tree_path = f.tree_path + name;
        if (f.attributes && export_ignored(tree_path)) return;
        std::string path = f.prefix + name;
        auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e));
        switch (mode & 0170000) {
            case 0040000:
            case 0140000: {
                git_tree* sub = nullptr;
                if (git_tree_lookup(&sub, repo_.get(), git_tree_entry_id(e)) != 0) {
                    failed_ = true;
                    return;
                }
                git::TreePtr tree(sub);
                write_dir(path + "/");
                bool attrs = f.attributes || git_tree_entry_byname(sub, ".gitattributes") != nullptr;
                stack_.push_back(Frame{std::move(tree), 0, path + "/", tree_path + "/", attrs});
                return;
            }
            case 0160000: write_dir(path + "/"); return;
            default: break;
        }
        git_blob* b = nullptr;
        if (git_blob_lookup(&b, repo_.get(), git_tree_entry_id(e)) != 0) {
            failed_ = true;
            return;
        }
        git::BlobPtr blob(b);
        archive_entry_clear(entry_);
        archive_entry_copy_pathname(entry_, path.c_str());
        archive_entry_set_mtime(entry_, mtime_, 0);
        if ((mode & 0170000) == 0120000) {
            auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
            std::string target(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
            archive_entry_set_filetype(entry_, AE_IFLNK);
            archive_entry_set_perm(entry_, 0644);
            archive_entry_copy_symlink(entry_, target.c_str());
            archive_entry_set_size(entry_, 0);
            if (archive_write_header(a_, entry_) < ARCHIVE_WARN) failed_ = true;
            return;
        }
        blob_ = std::move(blob);
        if (!working_tree_form(tree_path)) {
            failed_ = true;
            return;
        }
        archive_entry_set_filetype(entry_, AE_IFREG);
        archive_entry_set_perm(entry_, (mode & 0100) ? 0755 : 0644);
        archive_entry_set_size(entry_, static_cast<la_int64_t>(content_.size()));
        if (archive_write_header(a_, entry_) < ARCHIVE_WARN) {
            failed_ = true;
            return;
        }
        blob_offset_ = 0;
        if (content_.empty()) drop_content();
    }

    // The file as a checkout writes it: line ends and `ident` as the attributes of the archived commit and the
    // repository's configuration (`core.autocrlf`, `core.eol`) say. Only the library's own conversions run: a
    // filter driver named in the configuration is a command, and no archive runs one. Binary files stay as
    // they are.
    bool working_tree_form(const std::string& tree_path) {
        // The library answers a binary file with nothing at all, not with its bytes.
        if (git_blob_is_binary(blob_.get())) {
            content_ = std::string_view(static_cast<const char*>(git_blob_rawcontent(blob_.get())),
                                        static_cast<std::size_t>(git_blob_rawsize(blob_.get())));
            return true;
        }
        git_blob_filter_options opts = GIT_BLOB_FILTER_OPTIONS_INIT;
        opts.flags = GIT_BLOB_FILTER_NO_SYSTEM_ATTRIBUTES | GIT_BLOB_FILTER_ATTRIBUTES_FROM_COMMIT;
        git_oid_cpy(&opts.attr_commit_id, commit_.ptr());
        if (git_blob_filter(&filtered_, blob_.get(), tree_path.c_str(), &opts) != 0) return false;
        content_ = std::string_view(filtered_.ptr ? filtered_.ptr : "", filtered_.size);
        return true;
    }

    void drop_content() {
        // A buffer the library did not fill points into the blob: only one of its own is freed.
        if (filtered_.ptr && filtered_.ptr != git_blob_rawcontent(blob_.get())) git_buf_dispose(&filtered_);
        filtered_ = GIT_BUF_INIT;
        content_ = {};
        blob_.reset();
    }

    void write_dir(const std::string& path) {
        archive_entry_clear(entry_);
        archive_entry_copy_pathname(entry_, path.c_str());
        archive_entry_set_filetype(entry_, AE_IFDIR);
        archive_entry_set_perm(entry_, 0755);
        archive_entry_set_mtime(entry_, mtime_, 0);
        archive_entry_set_size(entry_, 0);
        if (archive_write_header(a_, entry_) < ARCHIVE_WARN) failed_ = true;
    }

    // The tree's own .gitattributes files decide, as they do for the archive command.
    bool export_ignored(const std::string& tree_path) {
        git_attr_options opts = GIT_ATTR_OPTIONS_INIT;
        opts.flags = GIT_ATTR_CHECK_INDEX_ONLY | GIT_ATTR_CHECK_NO_SYSTEM | GIT_ATTR_CHECK_INCLUDE_COMMIT;
        git_oid_cpy(&opts.attr_commit_id, commit_.ptr());
        const char* value = nullptr;
        if (git_attr_get_ext(&value, repo_.get(), &opts, tree_path.c_str(), "export-ignore") != 0) return false;
        return git_attr_value(value) == GIT_ATTR_VALUE_TRUE;
    }

    git::RepoPtr repo_;
    git::Oid commit_;
    std::time_t mtime_;
    struct archive* a_ = nullptr;
    struct archive_entry* entry_ = nullptr;
    std::vector<Frame> stack_;
    git::BlobPtr blob_;
    git_buf filtered_ = GIT_BUF_INIT;
    std::string_view content_;  // the file being written, in its working-tree form
    std::size_t blob_offset_ = 0;
    std::string out_;
    bool failed_ = false;
    bool done_ = false;
};

// gzip of a stream handed over in pieces (level 6, the writer's default), one piece at a time.
class Gzip {
public:
    Gzip() { ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Gzip() {
        if (ok_) deflateEnd(&zs_);
    }
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    // The compressed form of `in`; with `last` the stream ends. Nothing when compression fails.
    std::optional<std::string> compress(const std::string& in, bool last) {
        if (!ok_) return std::nullopt;
        std::string out;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
        char buf[64 * 1024];
        int rc = Z_OK;
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = sizeof buf;
            rc = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return std::nullopt;
            out.append(buf, sizeof buf - zs_.avail_out);
        } while (zs_.avail_out == 0 || (last && rc != Z_STREAM_END));
        return out;
    }

private:
    z_stream zs_{};
    bool ok_ = false;
};

// Which download is cut short once its answer has begun: the client sees only a download that ended early,
// and no error answer exists any more to be logged, so it is told here.
struct Download {
    std::string repo_uuid, name;
};
void cut_short(const Download& d) {
    VOSKARN_ERROR("failed to write archive after its answer began repo_uuid={} name={}", d.repo_uuid, d.name);
}

// Sends `step`, the first piece, then writes and sends the rest.
asio::awaitable<void> pump(std::shared_ptr<http::BodyChannel> tx, std::shared_ptr<ArchiveWriter> writer, ArchiveWriter::Step step,
                           Download download) {
    // A lambda holding only a plain pointer: a non-trivial temporary inside co_await is destroyed twice.
    ArchiveWriter* w = writer.get();
    for (bool first = true;; first = false) {
        if (!first) step = co_await runtime::run_blocking([w] { return w->next(); });
        if (step.failed) {
            // The answer has begun: the client sees it cut short rather than as a whole archive.
            cut_short(download);
            tx->fail();
            co_return;
        }
        if (!step.bytes.empty()) {
            bool sent = co_await tx->send(std::move(step.bytes));
            if (!sent) co_return;  // the client left
        }
        if (step.done) {
            co_await tx->finish();
            co_return;
        }
    }
}

// The tar.gz producer: while one blocking job compresses piece n, another writes piece n + 1 of the tar.
asio::awaitable<void> pump_gzip(std::shared_ptr<http::BodyChannel> tx, std::shared_ptr<ArchiveWriter> writer, ArchiveWriter::Step step,
                                Download download) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto gzip = std::make_shared<Gzip>();
    ArchiveWriter* w = writer.get();
    Gzip* g = gzip.get();
    while (true) {
        if (step.failed) {
            cut_short(download);
            tx->fail();
            co_return;
        }
        const ArchiveWriter::Step* current = &step;
        auto compressing = runtime::run_blocking([g, current] { return g->compress(current->bytes, current->done); });
        std::optional<std::string> packed;
        ArchiveWriter::Step following;
        if (step.done) {
            packed = co_await std::move(compressing);
        } else {
            auto writing = runtime::run_blocking([w] { return w->next(); });
            // Named first: a non-trivial temporary inside a co_await expression is destroyed twice by g++ 12.
            auto joined = std::move(compressing) && std::move(writing);
            auto both = co_await std::move(joined);
            packed = std::move(std::get<0>(both));
            following = std::move(std::get<1>(both));
        }
        if (!packed) {
            cut_short(download);
            tx->fail();
            co_return;
        }
        if (!packed->empty()) {
            bool sent = co_await tx->send(std::move(*packed));
            if (!sent) co_return;  // the client left
        }
        if (step.done) {
            co_await tx->finish();
            co_return;
        }
        step = std::move(following);
    }
}

// Starts the producer, which goes on from the first piece, and answers with the receiving end.
http::Response stream_archive(std::shared_ptr<ArchiveWriter> writer, ArchiveWriter::Step first, const ArchiveFormat& format,
                              const std::string& name, const std::string& repo_uuid) {
    auto [tx, body] = http::BodyChannel::create(4);
    auto piece = std::make_shared<ArchiveWriter::Step>(std::move(first));
    Download download{repo_uuid, name};
    if (format.kind == ArchiveFormat::Kind::TarGz)
        runtime::spawn([tx = tx, writer, piece, download]() { return pump_gzip(tx, writer, std::move(*piece), download); });
    else runtime::spawn([tx = tx, writer, piece, download]() { return pump(tx, writer, std::move(*piece), download); });
    http::Response res = http::Response::streamed(200, std::string(format.content_type), body);
    res.header("content-disposition", http::attachment_disposition(name));
    return res;
}

}  // namespace

boost::asio::awaitable<PageResult> build_repo_archive(RepoPage& page, const std::string& ref, ArchiveFormat format,
                                                      const std::string& name_part, const std::vector<std::string>& pull_heads) {
    std::string slug = page.context.repo.slug;
    git::RepoPtr repo = std::move(page.git_repo);
    struct Started {
        std::shared_ptr<ArchiveWriter> writer;
        ArchiveWriter::Step first;
    };
    using Prepared = std::expected<Started, WebError>;
    Prepared prepared = co_await runtime::run_blocking([&]() -> Prepared {
        // Names and ids, abbreviated ones too, as far as the branches and tags show them, and whole ids the
        // pulls the viewer sees reach.
        auto resolved = resolve_commit(repo.get(), ref, pull_heads);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        git::Oid id = *resolved;
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, repo.get(), id.ptr()) != 0) return std::unexpected(not_found("repo_commit"));
        git::CommitPtr commit(c);
        git_tree* t = nullptr;
        if (git_commit_tree(&t, commit.get()) != 0) return std::unexpected(not_found("repo_tree"));
        git::TreePtr root(t);
        std::time_t mtime = static_cast<std::time_t>(git_commit_time(commit.get()));
        auto writer = std::make_shared<ArchiveWriter>(std::move(repo), id, std::move(root), slug + "/", format.kind, mtime);
        // The first piece before the answer begins: a writer that does not open, or an archive that fails
        // that early (all of a small one), is the server's error rather than a download cut short.
        ArchiveWriter::Step first = writer->next();
        if (first.failed) return std::unexpected(WebError(WebError::Kind::Internal, "archive"));
        return Started{std::move(writer), std::move(first)};
    });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    std::string name = slug + "-" + name_part + "." + std::string(format.extension);
    co_return stream_archive(std::move(prepared->writer), std::move(prepared->first), format, name, page.context.repo.uuid.to_string());
}

}  // namespace web::repo
