#pragma once
// What a viewer may do with one repository: read, write and manage, each with the reason of a refusal.
// The decision looks only at the plain records below, so every face judges a repository the same way and
// maps the answer to its own words. Loading the records from the stores is `access::decide` (src/access).
#include <cstdint>
#include <optional>
#include <string_view>

namespace core::access {

enum class Visibility { Public, Private };
enum class Status { Active, Archived, Deleted };
enum class TeamRole { Member, Owner };

struct Viewer {
    std::int64_t id = 0;
    bool staff = false;
    bool active = true;
};

// Whether a viewer sees everyone's contact details, and so may also look users up by them (a search by
// e-mail address): staff.
inline bool sees_every_contact(const Viewer& viewer) { return viewer.staff; }
// Whether a viewer sees another user's contact details (the e-mail address wherever an answer shows that
// user, and the staff flag where a list names them): staff and the user themself; nobody signed out.
inline bool sees_contact_of(const Viewer& viewer, std::int64_t user_id) { return sees_every_contact(viewer) || viewer.id == user_id; }
inline bool sees_contact_of(const std::optional<Viewer>& viewer, std::int64_t user_id) {
    return viewer && sees_contact_of(*viewer, user_id);
}

struct Repository {
    std::int64_t creator_id = 0;
    bool team_owned = false;
    Visibility visibility = Visibility::Public;
    Status status = Status::Active;
    bool active = true;
};

// What the viewer is to the repository, whatever its state: staff, a personal repository's creator and a
// team owner may manage it; a team member may write to it.
enum class Standing { None, Writer, Manager };

enum class Refusal {
    NotFound,        // deleted or inactive, and the viewer may not manage it but could read it were it live
    SignInRequired,  // nobody (or an inactive user) asks for what needs an account
    NoReadAccess,    // a private repository the viewer is no writer of, in whatever state
    Archived,        // read-only while archived, for everyone
    NoWriteAccess,
    NoManageAccess,
};

struct Right {
    std::optional<Refusal> refusal;

    bool allowed() const { return !refusal; }
    explicit operator bool() const { return allowed(); }
};

struct Decision {
    Standing standing = Standing::None;
    bool live = true;  // neither deleted nor inactive; archived repositories are live
    // A manager by what the viewer is to the repository (its creator, its team's owner), staff powers aside:
    // whose the repository's own settings pages are.
    bool owns = false;
    // The viewer created the repository, whoever owns it now (a team repository is its team's).
    bool created = false;
    Right read, write, manage;
};

// `role` is the viewer's row in the owning team, if any; it is not consulted for personal repositories.
// An inactive viewer is nobody. A private repository's stranger (no writer, signed in or not) is refused as
// on a live one whatever its state: deleted or inactive, it is not NotFound to them.
Decision decide(const std::optional<Viewer>& viewer, const Repository& repo, std::optional<TeamRole> role);

// Whether the viewer is to hear that the repository is gone (deleted or inactive): it is not live and they
// could read it were it live. A lookup answers such a repository as missing; to anyone else it answers as
// it would a live one, and the refusals of the decision follow.
inline bool gone_to(const Decision& d) { return !d.live && (d.read || d.read.refusal == Refusal::NotFound); }

// The rights an author keeps on what they wrote (a pull, a thread): while the repository is writable (live,
// not archived) and the author can still read it. Anyone else needs write access to the repository.
Right author_write(const Decision& d, bool is_author);
Right pull_author_write(const Decision& d, bool is_author);

// Changing a thread: its author (as `author_write`), else its text only staff, and its classification or its
// deletion staff and the members of the owning team (either role). Owning a personal repository gives no
// right over the threads others opened in it: the manager standing is about the repository, not about what
// others wrote there. The repository's own state comes first: nobody changes a thread of an archived
// repository.
struct ThreadActor {
    bool is_author = false;
    bool staff = false;
    bool team_repo = false;  // the repository belongs to a team; a writer standing there is a membership
};
Right thread_write(const Decision& d, const ThreadActor& actor, bool text);
// Deleting a thread: whoever may change its classification (its author, staff, a member of the owning team),
// while the repository can be read. Taking a thread out of view adds nothing to a repository, so an archived
// one allows it; a deleted or inactive one does not.
Right thread_delete(const Decision& d, const ThreadActor& actor);

// Adding to a repository's conversations (opening a thread, replying, reviewing a pull): anyone who may read
// it, while it is writable. Archived repositories are read-only for everyone.
Right contribute(const Decision& d);

// Changing or deleting what one wrote (a reply, a review): the repository readable and writable as for
// `contribute`, then its author or staff only; team roles and owning the repository give no right to it.
Right own_content_write(const Decision& d, bool is_author, bool staff);
inline Right reply_write(const Decision& d, bool is_author, bool staff) { return own_content_write(d, is_author, staff); }
inline Right review_write(const Decision& d, bool is_author, bool staff) { return own_content_write(d, is_author, staff); }
// Deleting what one wrote in a conversation (a reply, or one version of it): its author or staff, while the
// repository can be read; archived repositories allow it, as `thread_delete` says.
Right own_content_delete(const Decision& d, bool is_author, bool staff);
inline Right reply_delete(const Decision& d, bool is_author, bool staff) { return own_content_delete(d, is_author, staff); }

// Changing the attachments of a thread, a reply or a review (attaching to it, taking any of its attachments
// off): its creator and staff, whatever the repository's state; the attach itself refuses an archived or
// deleted repository and a read-only target, and whoever attached an upload may also take that one off.
inline bool changes_attachments_of(const Viewer& viewer, std::int64_t creator_id) { return viewer.staff || viewer.id == creator_id; }

// Seeing a pull of a readable repository: a public pull anyone who reads the repository, a private one its
// author and whoever may write to the repository (so nobody else while it is archived). A refusal of a
// private pull is NotFound: it is not told apart from a missing one.
Right pull_read(const Decision& d, bool pull_public, bool is_author);

// Changing a pull's refs (its source or target branch), beside the right to change the pull at all: its
// author and staff only.
inline bool may_change_pull_refs(const Viewer& viewer, std::int64_t author_id) { return viewer.staff || viewer.id == author_id; }

// Whether a pull into the repository may be public: the repository is public, and where it asks for private
// pulls the pull is its writers' (so nobody's while it is archived).
inline bool public_pull_allowed(const Decision& d, bool repo_public, bool private_pulls_required) {
    return repo_public && (!private_pulls_required || d.write.allowed());
}

// Standing on the repository owner's side: staff, a personal repository's creator and any member of its team,
// whatever the member's role (who may change a repository's settings the owner's side may change).
bool owner_side(const Decision& d);

// Putting files into a repository (an upload, a group of them, a file sent with a form): the owner's side.
// The repository's own state is not looked at here: whoever stores the files refuses an archived or deleted
// repository first.
bool upload_write(const Decision& d);

// Managing a repository (settings, status, protections, deletion) is `Decision::manage`; nothing else
// stands for it (neither a team ownership test nor the write right).

// Who counts as the repository's owner where branch protection asks for one. The two judgements differ on
// purpose and are kept apart:
// - a direct push (`push_owner`): whoever stands as the repository's manager, staff included; having created
//   a team repository makes nobody its owner there, owning the team does;
// - a pull judged for merging (`merge_owner`: the owner-merge check and the owner bypass of the evaluation
//   and of every merge): the repository's creator or, for a team repository, an owner of the team; being
//   staff counts for nothing.
bool push_owner(const Decision& d);
bool merge_owner(const Decision& d);

// Merging a pull: whoever may write to the repository, so nobody while it is archived, and only an open
// pull. The merge asks the first half before it looks at the pull (its refusal is the write right's) and
// refuses a pull that is not open in words of its own; a face shows the two together.
Right may_merge(const Decision& d);
bool may_merge(const Decision& d, bool pull_open);

// Changing a protected ref, by a direct push or by a merge: a branch-protection rule judges the change when
// its pattern matches the branch, except that a rule allowing the owner bypass does not judge a change by
// the owner (`push_owner` for a push, `merge_owner` for a merge).
struct ProtectionRule {
    std::string_view pattern;  // as core::branch_pattern reads it
    bool allow_owner_bypass = false;
};
bool protection_binds(const ProtectionRule& rule, std::string_view branch, bool owner);

}  // namespace core::access
