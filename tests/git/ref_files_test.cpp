// The visible references read from the repository's files against what libgit2's reference iterator gives,
// over a table of reference layouts: loose and packed, overriding, broken, symbolic, nested, names that are
// no UTF-8, tag chains with and without recorded peeled ids, odd files and a corrupt packed-refs.
#include <gtest/gtest.h>

#include <set>

#include "base/unicode.hpp"
#include "git/protocol/refs.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
using namespace git::protocol;
using git::Oid;

namespace {

using RefSet = std::set<std::pair<std::string, std::string>>;

bool visible(std::string_view name) {
    return (name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) && base::unicode::is_valid_utf8(name);
}

// What libgit2's own iterator lists as visible, peeled on request: the listing the file reader replaces.
std::optional<std::vector<VisibleRef>> library_refs(git_repository* repo, bool peeled) {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, repo) != 0) return std::nullopt;
    git::RefIterPtr it(raw);
    std::vector<VisibleRef> out;
    while (true) {
        git_reference* ref_raw = nullptr;
        int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) continue;
        git::RefPtr ref(ref_raw);
        std::string_view name = git_reference_name(ref.get());
        if (!visible(name) || git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
        Oid id(*git_reference_target(ref.get()));
        if (peeled) {
            git_object* obj = nullptr;
            if (git_reference_peel(&obj, ref.get(), GIT_OBJECT_ANY) != 0) continue;
            git::ObjectPtr held(obj);
            id = Oid(*git_object_id(obj));
        }
        out.push_back({std::string(name), id});
    }
    return out;
}

std::optional<RefSet> as_set(const std::optional<std::vector<VisibleRef>>& refs, const std::vector<std::string>& prefixes) {
    if (!refs) return std::nullopt;
    RefSet out;
    for (const auto& r : *refs) {
        bool match = prefixes.empty();
        for (const auto& p : prefixes) match = match || r.name.starts_with(p);
        if (match) out.emplace(r.name, r.id.hex());
    }
    return out;
}

std::string describe(const std::optional<RefSet>& s) {
    if (!s) return "(cannot be read)";
    std::string out;
    for (const auto& [name, id] : *s) out += "  " + id.substr(0, 8) + " " + name + "\n";
    return out;
}

class RefFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new TempDir();
        sample = *tmp / "sample.git";
        make_sample_repo(sample);
        add_object_tags(sample);
        // A commit only a hidden head reaches, and a tag of a tag of a tag.
        sh("cd " + quote(sample) +
           " && c=$(echo hidden | git commit-tree 'main^{tree}' -p main) &&"
           " git update-ref refs/pulls/9/head $c && git tag -a deep -m deep v1-signed-off");
    }
    static void TearDownTestSuite() { delete tmp; }
    // A copy of the sample repository with the layout's commands run in it.
    static std::string make_copy(const std::string& name, const std::string& setup) {
        std::string dir = *tmp / name;
        sh("cp -a " + quote(sample) + " " + quote(dir));
        if (!setup.empty()) sh("cd " + quote(dir) + " && " + setup);
        return dir;
    }
    static TempDir* tmp;
    static std::string sample;
};
TempDir* RefFiles::tmp = nullptr;
std::string RefFiles::sample;

struct Layout {
    std::string name;
    std::string setup;  // shell commands run inside a copy of the sample repository
    bool readable = true;
    // Where the library's own answer is wrong, the layout whose answer is right: a dangling link makes its
    // iterator drop every loose reference, and it follows a link loop until the path is too long, dropping
    // whatever it had not read yet.
    std::string library_setup = setup;
};

// Every reference written as a loose file and packed-refs removed.
const std::string kAllLoose =
    "git for-each-ref --format='%(objectname) %(refname)' | while read id name; do"
    " mkdir -p \"$(dirname \"$name\")\"; echo $id > \"$name\"; done; rm -f packed-refs";

const Layout kLayouts[] = {
    {"as cloned, some packed and some loose", ""},
    {"every reference loose", kAllLoose},
    {"every reference packed, with peeled ids", "git pack-refs --all"},
    {"loose overriding packed", "git pack-refs --all && git rev-parse main > refs/heads/other && git rev-parse main > refs/tags/v1"},
    {"broken loose files, over packed ones and alone",
     "git pack-refs --all && echo garbage > refs/heads/feature && printf 'ref: \\n' > refs/heads/other &&"
     " echo \"$(git rev-parse main)x\" > refs/heads/trailing && : > refs/heads/empty && echo 12ab > refs/heads/short &&"
     " printf 'ref:' > refs/tags/v1"},
    {"symbolic references, over a packed one and alone",
     "git pack-refs --all && git symbolic-ref refs/heads/alias refs/heads/main &&"
     " printf 'ref: refs/heads/main\\n' > refs/heads/feature && printf 'ref: refs/heads/x   \\n\\n' > refs/tags/light"},
    {"nested names",
     "git update-ref refs/heads/a/b/c main && git update-ref refs/heads/a/d other && git update-ref refs/tags/x/y/z v1 &&"
     " git update-ref refs/heads/ab main~1 && git pack-refs && git update-ref refs/heads/a/b/e main~2"},
    {"names that are no UTF-8, loose and packed",
     "git rev-parse main > \"$(printf 'refs/heads/bad\\377')\" && git rev-parse other > \"$(printf 'refs/heads/ok\\303\\251')\" &&"
     " printf '%s refs/heads/packed\\376\\n' $(git rev-parse feature) >> packed-refs"},
    {"tag chains loose", kAllLoose + " && git tag -a deeper -m deeper deep"},
    {"a lock file and a directory whose name ends as one",
     "git rev-parse main > refs/heads/main.lock && mkdir refs/heads/x.lock && git rev-parse other > refs/heads/x.lock/inside"},
    {"a fifo", "mkfifo refs/heads/pipe"},
    {"ids without a newline, in capitals, before a space or a NUL byte",
     "printf %s $(git rev-parse other) > refs/heads/nonl && git rev-parse feature | tr a-f A-F > refs/heads/upper &&"
     " printf '%s junk' $(git rev-parse main~1) > refs/heads/spaced && printf '%s\\0junk' $(git rev-parse main~2) > refs/heads/nul"},
    {"a symbolic link to a reference file", "ln -s main refs/heads/link"},
    {"a symbolic link to a directory", "ln -s ../heads refs/tags/dirlink"},
    {"a dangling symbolic link", "ln -s nowhere refs/heads/dangling", true, ""},
    {"a symbolic link loop", "ln -s .. refs/heads/up", true, ""},
    {"hidden references and an empty directory",
     "mkdir -p refs/remotes/origin refs/heads/emptydir && git rev-parse main > refs/remotes/origin/main && git rev-parse main > refs/top"},
    {"packed-refs with CR line ends, duplicates and a recorded peel",
     "printf '%s refs/heads/crlf\\r\\n%s refs/heads/dup\\n%s refs/heads/dup\\n%s refs/tags/fake\\n^%s\\n' $(git rev-parse main)"
     " $(git rev-parse main) $(git rev-parse other) $(git rev-parse main) $(git rev-parse other) >> packed-refs &&"
     " printf '%s refs/tags/twice\\n^%s\\n%s refs/tags/twice\\n' $(git rev-parse main) $(git rev-parse other) $(git rev-parse feature)"
     " >> packed-refs"},
    {"packed-refs without its final newline", "printf '%s refs/heads/cut' $(git rev-parse main) >> packed-refs", false},
    {"packed-refs with a line that is no reference", "echo 'not a reference' >> packed-refs", false},
    {"packed-refs with a NUL byte in a name", "printf '%s refs/heads/n\\0ul\\n' $(git rev-parse main) >> packed-refs", false},
    {"no packed-refs and no tags directory", kAllLoose + " && rm -rf refs/tags"},
};

const std::vector<std::string> kPrefixes[] = {
    {},
    {"refs/heads/"},
    {"refs/tags/"},
    {"refs/heads/a/"},
    {"refs/heads/a/b/c"},
    {"refs/heads/a"},
    {"refs/"},
    {"refs/h", "refs/tags/v"},
    {"main", "refs/main", "refs/tags/main", "refs/heads/main", "refs/remotes/main", "refs/remotes/main/HEAD"},
    {"HEAD"},
    {"refs/remotes/"},
};

}  // namespace

TEST_F(RefFiles, ListsWhatTheLibraryIteratorLists) {
    int n = 0;
    for (const auto& layout : kLayouts) {
        std::string dir = make_copy("layout" + std::to_string(n) + ".git", layout.setup);
        std::string library_dir =
            layout.library_setup == layout.setup ? dir : make_copy("library" + std::to_string(n) + ".git", layout.library_setup);
        ++n;
        for (bool peeled : {false, true}) {
            auto repo = git::open_bare(library_dir);
            ASSERT_TRUE(repo) << layout.name;
            auto expected = library_refs(repo.get(), peeled);
            EXPECT_EQ(expected.has_value(), layout.readable) << layout.name << ": the library's own answer changed";
            for (const auto& prefixes : kPrefixes) {
                auto fresh = git::open_bare(dir);
                auto got = list_visible_refs(fresh.get(), peeled, prefixes);
                std::string what = layout.name + (peeled ? ", peeled" : "") + ", prefixes:";
                for (const auto& p : prefixes) what += " " + p;
                EXPECT_EQ(as_set(got, prefixes), as_set(expected, prefixes)) << what << "\nread:\n"
                                                                             << describe(as_set(got, prefixes)) << "library:\n"
                                                                             << describe(as_set(expected, prefixes));
                if (got) {
                    RefSet names;
                    for (const auto& r : *got) EXPECT_TRUE(names.emplace(r.name, "").second) << what << ": twice " << r.name;
                }
            }
        }
    }
}

// The fetch's want check reads only until every want is a reference's target; its answer must be the one the
// whole list gives, for tips, their history, hidden heads, overridden packed values and objects of tag chains.
TEST_F(RefFiles, WantChecksAnswerAsWithEveryReference) {
    std::vector<std::string> revisions = {"main",
                                          "main~2",
                                          "other",
                                          "feature",
                                          "v1",
                                          "v1-signed-off",
                                          "deep",
                                          "key",
                                          "key^{blob}",
                                          "layout^{tree}",
                                          "layout:README",
                                          "refs/pulls/1/head",
                                          "refs/pulls/9/head",
                                          "main^{tree}",
                                          "light"};
    std::vector<Oid> ids;
    for (const auto& r : revisions) ids.push_back(*Oid::from_hex(rev(sample, r)));
    int n = 0;
    for (const auto& layout : kLayouts) {
        if (!layout.readable) continue;
        std::string dir = make_copy("wants" + std::to_string(n) + ".git", layout.setup);
        std::string library_dir =
            layout.library_setup == layout.setup ? dir : make_copy("wants-library" + std::to_string(n) + ".git", layout.library_setup);
        ++n;
        auto repo = git::open_bare(dir);
        auto all = library_refs(git::open_bare(library_dir).get(), false);
        ASSERT_TRUE(all) << layout.name;
        std::vector<std::vector<Oid>> want_sets;
        for (size_t i = 0; i < ids.size(); ++i) want_sets.push_back({ids[i]});
        want_sets.push_back({ids[0], ids[2]});
        want_sets.push_back({ids[0], ids[12]});
        want_sets.push_back(ids);
        for (const auto& wants : want_sets) {
            auto few = visible_refs_for_wants(repo.get(), wants);
            ASSERT_TRUE(few) << layout.name;
            std::string what = layout.name + ", wants:";
            for (const auto& w : wants) what += " " + w.hex().substr(0, 8);
            EXPECT_EQ(check_wants_reachable(repo.get(), wants, *few), check_wants_reachable(repo.get(), wants, *all)) << what;
        }
    }
}
