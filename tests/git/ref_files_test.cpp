// The visible references read from the repository's files against what Git's own listing gives (libgit2's
// reference iterator where Git reads a hand-made packed-refs by its header's word alone), over a table of
// reference layouts: loose and packed, overriding, broken, symbolic, nested, names that are no UTF-8, tag
// chains with and without recorded peeled ids, odd files and a corrupt packed-refs.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/unicode.hpp"
#include "git/protocol/ref_files.hpp"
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

// What Git's own listing gives as visible: its direct references (a symbolic one left out), peeled on request
// as the library peels them. Nothing when Git cannot read the store.
std::optional<std::vector<VisibleRef>> git_refs(const std::string& dir, git_repository* repo, bool peeled) {
    auto listed = run("git -C " + quote(dir) + " for-each-ref --format='%(objectname) %(refname) %(symref)'", false);
    if (listed.status != 0) return std::nullopt;
    std::vector<VisibleRef> out;
    for (std::size_t at = 0; at < listed.out.size();) {
        std::size_t end = listed.out.find('\n', at);
        if (end == std::string::npos) end = listed.out.size();
        std::string_view line(listed.out.data() + at, end - at);
        at = end + 1;
        if (line.size() < 42 || !line.ends_with(' ')) continue;  // a symbolic reference names its target last
        std::string name(line.substr(41, line.size() - 42));
        if (!visible(name)) continue;
        Oid id = *Oid::from_hex(line.substr(0, 40));
        if (peeled) {
            git_object* obj = nullptr;
            if (git_object_lookup(&obj, repo, id.ptr(), GIT_OBJECT_ANY) != 0) continue;
            git::ObjectPtr held(obj);
            git_object* end_raw = nullptr;
            if (git_object_type(obj) == GIT_OBJECT_TAG && git_object_peel(&end_raw, obj, GIT_OBJECT_ANY) == 0) {
                git::ObjectPtr end_obj(end_raw);
                id = Oid(*git_object_id(end_raw));
            }
        }
        out.push_back({name, id});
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

// Who judges a layout's listing.
enum class Judge {
    Git,
    // Where the layout hand-writes packed-refs: Git trusts its header's "sorted" and lists a name written
    // twice twice, or reads past a NUL byte; where Git follows a link loop and lists what it finds inside, or
    // waits on a fifo forever.
    Library,
};

struct Layout {
    std::string name;
    std::string setup;  // shell commands run inside a copy of the sample repository
    bool readable = true;
    Judge judge = Judge::Git;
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
    {"symbolic references without a space after the header, over a packed one and alone",
     "git pack-refs --all && printf 'ref:refs/heads/main' > refs/heads/feature && printf 'ref:\\trefs/heads/other\\n' > refs/heads/tabbed &&"
     " printf 'ref:refs/heads/main\\n' > refs/tags/v1"},
    {"symbolic references, over a packed one and alone",
     "git pack-refs --all && git symbolic-ref refs/heads/alias refs/heads/main &&"
     " printf 'ref: refs/heads/main\\n' > refs/heads/feature && printf 'ref: refs/heads/x   \\n\\n' > refs/tags/light"},
    {"nested names",
     "git update-ref refs/heads/a/b/c main && git update-ref refs/heads/a/d other && git update-ref refs/tags/x/y/z v1 &&"
     " git update-ref refs/heads/ab main~1 && git pack-refs && git update-ref refs/heads/a/b/e main~2"},
    {"names that are no UTF-8, loose and packed",
     "git rev-parse main > \"$(printf 'refs/heads/bad\\377')\" && git rev-parse other > \"$(printf 'refs/heads/ok\\303\\251')\" &&"
     " printf '%s refs/heads/packed\\376\\n' $(git rev-parse feature) >> packed-refs",
     true, Judge::Library},
    {"tag chains loose", kAllLoose + " && git tag -a deeper -m deeper deep"},
    {"a lock file and a directory whose name ends as one",
     "git rev-parse main > refs/heads/main.lock && mkdir refs/heads/x.lock && git rev-parse other > refs/heads/x.lock/inside", true,
     Judge::Library},
    {"a fifo", "mkfifo refs/heads/pipe", true, Judge::Library},
    {"ids without a newline, in capitals, before a space or a NUL byte",
     "printf %s $(git rev-parse other) > refs/heads/nonl && git rev-parse feature | tr a-f A-F > refs/heads/upper &&"
     " printf '%s junk' $(git rev-parse main~1) > refs/heads/spaced && printf '%s\\0junk' $(git rev-parse main~2) > refs/heads/nul"},
    {"a symbolic link to a reference file", "ln -s main refs/heads/link"},
    {"a symbolic link to a directory", "ln -s ../heads refs/tags/dirlink"},
    {"a dangling symbolic link", "ln -s nowhere refs/heads/dangling"},
    {"a symbolic link loop", "ln -s .. refs/heads/up", true, Judge::Library, ""},
    {"hidden references and an empty directory",
     "mkdir -p refs/remotes/origin refs/heads/emptydir && git rev-parse main > refs/remotes/origin/main && git rev-parse main > refs/top"},
    {"packed-refs with CR line ends, duplicates and a recorded peel",
     "printf '%s refs/heads/crlf\\r\\n%s refs/heads/dup\\n%s refs/heads/dup\\n%s refs/tags/fake\\n^%s\\n' $(git rev-parse main)"
     " $(git rev-parse main) $(git rev-parse other) $(git rev-parse main) $(git rev-parse other) >> packed-refs &&"
     " printf '%s refs/tags/twice\\n^%s\\n%s refs/tags/twice\\n' $(git rev-parse main) $(git rev-parse other) $(git rev-parse feature)"
     " >> packed-refs",
     true, Judge::Library},
    {"packed-refs without its final newline", "printf '%s refs/heads/cut' $(git rev-parse main) >> packed-refs", false, Judge::Library},
    {"packed-refs with a line that is no reference", "echo 'not a reference' >> packed-refs", false, Judge::Library},
    {"packed-refs with a NUL byte in a name", "printf '%s refs/heads/n\\0ul\\n' $(git rev-parse main) >> packed-refs", false,
     Judge::Library},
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

// The layout's listing as its judge gives it.
std::optional<std::vector<VisibleRef>> judged_refs(const Layout& layout, const std::string& dir, const std::string& library_dir,
                                                   bool peeled) {
    auto repo = git::open_bare(layout.judge == Judge::Git ? dir : library_dir);
    if (!repo) return std::nullopt;
    return layout.judge == Judge::Git ? git_refs(dir, repo.get(), peeled) : library_refs(repo.get(), peeled);
}

TEST_F(RefFiles, ListsWhatGitLists) {
    int n = 0;
    for (const auto& layout : kLayouts) {
        std::string dir = make_copy("layout" + std::to_string(n) + ".git", layout.setup);
        std::string library_dir =
            layout.library_setup == layout.setup ? dir : make_copy("library" + std::to_string(n) + ".git", layout.library_setup);
        ++n;
        for (bool peeled : {false, true}) {
            auto expected = judged_refs(layout, dir, library_dir, peeled);
            EXPECT_EQ(expected.has_value(), layout.readable) << layout.name << ": the judge's own answer changed";
            for (const auto& prefixes : kPrefixes) {
                auto fresh = git::open_bare(dir);
                auto got = list_visible_refs(fresh.get(), peeled, prefixes);
                std::string what = layout.name + (peeled ? ", peeled" : "") + ", prefixes:";
                for (const auto& p : prefixes) what += " " + p;
                EXPECT_EQ(as_set(got, prefixes), as_set(expected, prefixes)) << what << "\nread:\n"
                                                                             << describe(as_set(got, prefixes)) << "judge:\n"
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
        auto all = judged_refs(layout, dir, library_dir, false);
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

// A `git pack-refs --all` that runs while the loose files are read (here, at the first one read, so that every
// file after it, and the directories it empties, are gone by the time they are opened) hides no reference: the
// packed-refs read after the loose pass holds what went. With packed-refs read first, every reference packed
// meanwhile was missing from the listing.
TEST_F(RefFiles, APackRefsWhileTheFilesAreReadHidesNoReference) {
    struct Case {
        std::string label, setup;
    } cases[] = {
        {"every reference loose", kAllLoose},
        {"some packed, nested ones loose",
         "git pack-refs --all && for i in 1 2 3 4 5 6 7 8; do git update-ref refs/heads/n$i/deep/b main; git update-ref refs/tags/t$i v1; done"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = make_copy("midway" + std::to_string(n++) + ".git", c.setup);
        auto before = git_refs(dir, nullptr, false);
        ASSERT_TRUE(before) << c.label;
        ASSERT_GT(before->size(), 8u) << c.label;
        bool packed = false;
        RefSet got;
        ASSERT_TRUE(walk_refs(dir, {"refs/"}, [&](const RefRecord& r) {
            if (!packed) {
                sh("git -C " + quote(dir) + " pack-refs --all");
                packed = true;
            }
            if (visible(r.name)) got.emplace(std::string(r.name), r.id.hex());
            return true;
        })) << c.label;
        EXPECT_TRUE(packed) << c.label;
        EXPECT_EQ(std::optional<RefSet>(got), as_set(before, {})) << c.label << "\nread:\n"
                                                                  << describe(got) << "before:\n"
                                                                  << describe(as_set(before, {}));
    }
}

// One reading of a loose file for every reader: what Git takes (no final newline, "ref:" without a space or
// with a tab, an id before junk) each of them takes, and what Git refuses each refuses.
TEST(LooseRefFiles, ReadAsGitReadsThem) {
    TempDir tmp;
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string content;
        LooseKind kind;
    } cases[] = {
        {id + "\n", LooseKind::Direct},
        {id, LooseKind::Direct},
        {id + " junk", LooseKind::Direct},
        {id + "\t\n\n", LooseKind::Direct},
        {id + std::string(1, '\0') + "junk", LooseKind::Direct},
        {id + "x\n", LooseKind::Broken},
        {id.substr(0, 39) + "\n", LooseKind::Broken},
        {id + "\f", LooseKind::Broken},
        {"", LooseKind::Broken},
        {"ref: refs/heads/main\n", LooseKind::Symbolic},
        {"ref:refs/heads/main", LooseKind::Symbolic},
        {"ref:\trefs/heads/main\n", LooseKind::Symbolic},
        {"ref:" + std::string(300, ' ') + "refs/heads/main\n", LooseKind::Symbolic},
        {"ref:", LooseKind::Broken},
        {"ref: \n\n", LooseKind::Broken},
        {"ref:" + std::string(1, '\0') + "refs/heads/main", LooseKind::Broken},
        {"ref refs/heads/main", LooseKind::Broken},
    };
    for (const auto& c : cases) {
        const std::string path = tmp / "ref";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        const LooseRef got = read_loose_ref(AT_FDCWD, path.c_str());
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << quote(c.content);
        if (c.kind == LooseKind::Direct) { EXPECT_EQ(got.id.hex(), id) << quote(c.content); }
        // Git's own reading of the same file, as a reference of a repository.
        if (c.content.find('\0') == std::string::npos) {
            TempDir repo_dir;
            const std::string repo = repo_dir / "r.git";
            sh("git init -q --bare " + quote(repo));
            std::ofstream(repo + "/refs/heads/x", std::ios::binary) << c.content;
            const std::string g = "git -C " + quote(repo) + " ";
            const bool symbolic = run(g + "symbolic-ref -q refs/heads/x", false).status == 0;
            auto direct = run(g + "rev-parse -q --verify refs/heads/x", false);
            const LooseKind git_kind = symbolic ? LooseKind::Symbolic : direct.status == 0 ? LooseKind::Direct : LooseKind::Broken;
            EXPECT_EQ(static_cast<int>(git_kind), static_cast<int>(c.kind)) << quote(c.content) << " as Git reads it";
            if (git_kind == LooseKind::Direct) { EXPECT_EQ(direct.out, id + "\n") << quote(c.content); }
        }
    }
    EXPECT_EQ(static_cast<int>(read_loose_ref(AT_FDCWD, (tmp / "none").c_str()).kind), static_cast<int>(LooseKind::Missing));
    std::filesystem::create_directory(tmp / "dir");
    EXPECT_EQ(static_cast<int>(read_loose_ref(AT_FDCWD, (tmp / "dir").c_str()).kind), static_cast<int>(LooseKind::Directory));
}

// packed-refs asked by name (a binary search of the sorted file Git writes, a parse of any other) answers as
// Git's own listing of the file: every name with its id, no name it lacks, and the names under a prefix in
// order, for the file as Git wrote it, without its header, and with its lines out of order.
TEST_F(RefFiles, PackedRefsAskedByNameAnswerAsGitListsThem) {
    const std::string dir = make_copy("packed-view.git",
                                      "for i in $(seq 60); do git update-ref refs/heads/n$((i % 7))/b$i main~$((i % 3));"
                                      " git update-ref refs/pulls/$i/head main; git tag -a t$i -m t$i main~$((i % 4)); done &&"
                                      " git pack-refs --all");
    struct Variant {
        std::string label, rewrite;  // shell commands that rewrite packed-refs
    } variants[] = {
        {"as Git wrote it", ""},
        {"without its header", "sed -i 1d packed-refs"},
        {"out of order, without its header",
         "sed -i 1d packed-refs && awk '/^\\^/ {print prev \"\\t\" $0; prev=\"\"; next} {if (prev) print prev; prev=$0}"
         " END {if (prev) print prev}' packed-refs | sort -r -k2 | tr '\\t' '\\n' > p.new && mv p.new packed-refs"},
    };
    int n = 0;
    for (const auto& v : variants) {
        const std::string copy = *tmp / ("packed-view-" + std::to_string(n++) + ".git");
        sh("cp -a " + quote(dir) + " " + quote(copy) + (v.rewrite.empty() ? "" : " && cd " + quote(copy) + " && " + v.rewrite));
        auto listed = run("git -C " + quote(copy) + " for-each-ref --format='%(objectname) %(refname)'", false);
        ASSERT_EQ(listed.status, 0) << v.label;
        std::vector<std::pair<std::string, std::string>> git;
        for (std::size_t at = 0; at + 42 < listed.out.size();) {
            const std::size_t end = listed.out.find('\n', at);
            git.emplace_back(listed.out.substr(at + 41, end - at - 41), listed.out.substr(at, 40));
            at = end + 1;
        }
        ASSERT_GT(git.size(), 180u) << v.label;
        std::string bytes;
        std::ifstream in(copy + "/packed-refs", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        const PackedView view(bytes);
        ASSERT_FALSE(view.corrupt()) << v.label;
        for (const auto& [name, id] : git) {
            auto line = view.find(name);
            ASSERT_TRUE(line) << v.label << ": " << name;
            EXPECT_EQ(line->id.hex(), id) << v.label << ": " << name;
            for (const std::string& absent : {name + "x", name.substr(0, name.size() - 1), name + "/", name.substr(0, name.rfind('/'))})
                if (std::none_of(git.begin(), git.end(), [&](const auto& g) { return g.first == absent; })) {
                    EXPECT_FALSE(view.find(absent)) << v.label << ": " << absent;
                }
        }
        for (std::string_view absent : {"", "refs", "a", "refs/heads/", "refs/heads/n0", "refs/zzz", "~"})
            EXPECT_FALSE(view.find(absent)) << absent;
        for (std::string_view prefix : {"", "refs/", "refs/heads/", "refs/heads/n3/", "refs/heads/n3", "refs/pulls/1", "refs/pulls/60/",
                                        "refs/tags/t1", "refs/zz/", "refs/heads/n9/"}) {
            std::vector<std::pair<std::string, std::string>> want, got;
            for (const auto& g : git)
                if (g.first.starts_with(prefix)) want.push_back(g);
            view.each_under(prefix, [&](const PackedView::Line& l) {
                got.emplace_back(std::string(l.name), l.id.hex());
                return true;
            });
            EXPECT_EQ(got, want) << v.label << ": under " << prefix;
        }
        EXPECT_FALSE(view.corrupt()) << v.label;
    }
}
