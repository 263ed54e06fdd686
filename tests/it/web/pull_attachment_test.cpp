// The attachment sections of the pull page over HTTP against the real server: the forms each section offers
// to whom, attaching uploads to a pull and to a review, uploading and attaching in one step, detaching with
// the very fields a section's form carries, and the refusals of readers, outsiders and archived repositories.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pull_fixture.hpp"

namespace webpulls {
namespace {

using webthreads::Fields;
using webthreads::Part;

// An empty filename slot marks a plain form field, while `file_part` below fills it and so makes
// the part a file, under the fixed field name "file".
Part text_part(std::string name, std::string value) { return Part{std::move(name), std::move(value), std::nullopt, ""}; }
Part file_part(std::string filename, std::string content) { return Part{"file", std::move(content), std::move(filename), "text/plain"}; }

// The forms of a page posting to `action`, each as its fields (hidden inputs) in order.
std::vector<Fields> forms_to(const std::string& page, const std::string& action) {
    std::vector<Fields> out;
    // The closing quote is part of the mark, so an action matches only as a whole: a search for
    // `/attachments/attach` does not stop at a longer path that begins with it.
    const std::string mark = "action=\"" + action + "\"";
    // Only hidden inputs written in exactly this attribute order are captured, so visible controls
    // such as a picker or a text box never appear among the fields. Values come back as they stand
    // in the HTML, with no entities decoded.
    static const std::regex input("<input type=\"hidden\" name=\"([a-z_]+)\" value=\"([^\"]*)\">");
    for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        // The slice starts at the action attribute and stops at the first closing tag, which keeps
        // one form's inputs out of the next. Without a closing tag `end` is npos and `substr`
        // clamps to the rest of the page.
        const auto end = page.find("</form>", at);
        const std::string form = page.substr(at, end - at);
        Fields fields;
        for (auto it = std::sregex_iterator(form.begin(), form.end(), input); it != std::sregex_iterator(); ++it)
            fields.emplace_back((*it)[1], (*it)[2]);
        out.push_back(std::move(fields));
    }
    return out;
}

std::string field(const Fields& fields, const std::string& name) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return "<none>";
}

// The part of a page that one review's article holds.
std::string review_block(const std::string& page, const std::string& uuid) {
    const auto at = page.find("id=\"review-" + uuid + "\"");
    // A review that is not on the page gives an empty string, from which `forms_to` and
    // `attached_in` both return empty lists.
    if (at == std::string::npos) return "";
    return page.substr(at, page.find("</article>", at) - at);
}

// The uploads a section lists as attached, in order.
std::vector<std::string> attached_in(const std::string& html) {
    std::vector<std::string> out;
    // The pattern takes 36 characters, the length of a hyphenated UUID: 32 hex digits and four
    // hyphens.
    static const std::regex row("data-attachment=\"([0-9a-f-]{36})\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
    return out;
}

class WebPullAttachments : public WebPulls {
protected:
    // A new upload of `user` in the repository; its UUID, read from the upload list.
    static std::string upload(const models::User* user, const std::string& repo_path, const std::string& filename) {
        // The CSRF token is taken from the same browser that posts the form, since a token belongs
        // to its session.
        auto b = as(user);
        auto made =
            post_multipart(b, repo_path + "/uploads", {text_part("csrf_token", token(b)), file_part(filename, "bytes of " + filename)});
        // The check is an EXPECT because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a string. The body is cut to 400 characters to keep a
        // failure readable.
        EXPECT_EQ(made.status, 303) << made.body.substr(0, 400);
        return uuid_of(user, repo_path, filename);
    }
    static std::string uuid_of(const models::User* user, const std::string& repo_path, const std::string& filename) {
        auto b = as(user);
        // The filename goes into the query unescaped, so it has to consist of characters that need
        // no escaping. The page is kept in a named string because the match results point into it.
        const std::string list = b.get(repo_path + "/uploads?search=" + filename).body;
        std::smatch m;
        static const std::regex row("data-upload=\"([0-9a-f-]{36})\"");
        EXPECT_TRUE(std::regex_search(list, m, row)) << filename;
        // The first row found is the answer, so each test filename must be distinctive enough to
        // match one upload. When nothing matches, the failure is already recorded and the caller
        // gets an empty UUID.
        return m.empty() ? std::string() : std::string(m[1]);
    }
    static std::int64_t events(const std::string& kind) {
        // This counts over the whole event table, not one repository, so the tests take a count
        // before their steps and compare differences.
        return world->count("select count(*) as n from event where kind = '" + kind + "'");
    }
};

TEST_F(WebPullAttachments, PullAndReviewSectionsAttachUploadAndDetach) {
    // Mia has only the Member role and Olga owns the team. Bob is in neither role, which makes him
    // the plain reader in the cases below.
    auto team = world->team("pa", {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}});
    auto repo = world->repo(*olga, "pa-desk", {.team = team.id, .on_disk = true});
    const std::string repo_path = "/teams/pa/pa-desk";
    auto p = pull(repo, *olga, "pa-topic", "Attach here");
    const std::string pull_path = repo_path + "/pulls/" + std::to_string(p.number);
    const std::string reviews_path = pull_path + "?tab=reviews";
    // "mine" and "theirs" are seen from Mia's side: the first review is hers, the second Olga's.
    auto mine = world->review(p, *mia);
    auto theirs = world->review(p, *olga);
    const std::string mine_uuid = mine.uuid.to_string();
    const std::string theirs_uuid = theirs.uuid.to_string();
    const std::string mine_next = reviews_path + "#review-" + mine_uuid;
    // The three uploads exist in the repository but are attached to nothing yet, so the first
    // attach of each one is a fresh attachment.
    const std::string u1 = upload(mia, repo_path, "pa-one.txt");
    const std::string u2 = upload(mia, repo_path, "pa-two.txt");
    const std::string u3 = upload(olga, repo_path, "pa-three.txt");
    const std::string number = std::to_string(p.number);

    // Who sees which forms: the writer on the pull, each review's author on their review; a reader none.
    {
        auto m = as(mia);
        const std::string detail = body(m, pull_path);
        const auto attach_forms = forms_to(detail, repo_path + "/attachments/attach");
        ASSERT_EQ(attach_forms.size(), 1u);
        EXPECT_EQ(field(attach_forms[0], "pull_number"), number);
        // A pull's form names its target by `pull_number` alone; a thread number in it would point
        // to a different kind of target.
        EXPECT_EQ(field(attach_forms[0], "thread_number"), "<none>");
        EXPECT_EQ(field(attach_forms[0], "next"), pull_path);
        EXPECT_EQ(forms_to(detail, repo_path + "/attachments/upload").size(), 1u);
        EXPECT_TRUE(contains(detail, "pa-one.txt"));  // offered by the picker
        const std::string tab = body(m, reviews_path);
        EXPECT_EQ(forms_to(review_block(tab, mine_uuid), repo_path + "/attachments/attach").size(), 1u);
        // Mia may write on the pull, yet Olga's review offers her no form: a review's attachments
        // go by its author and not by write access to the repository.
        EXPECT_EQ(forms_to(review_block(tab, theirs_uuid), repo_path + "/attachments/attach").size(), 0u);
        const auto review_forms = forms_to(review_block(tab, mine_uuid), repo_path + "/attachments/upload");
        ASSERT_EQ(review_forms.size(), 1u);
        EXPECT_EQ(field(review_forms[0], "review_uuid"), mine_uuid);
        EXPECT_EQ(field(review_forms[0], "pull_number"), number);
        auto r = as(bob);
        // Searching for the shared path prefix covers the attach, upload and detach actions at
        // once.
        EXPECT_FALSE(contains(body(r, pull_path), "/attachments/"));
        EXPECT_FALSE(contains(body(r, reviews_path), "/attachments/"));
    }

    // Attaching and uploading: a row per case, each back to its `next` with the page's message.
    const auto created_before = events("attachment-created");
    // `next` is both the address posted and the redirect expected, and `flash` is the text the
    // page must then show.
    struct Case {
        const models::User* who;
        Fields fields;
        std::string next;
        std::string flash;
    };
    // The order matters: the fourth row repeats the first and is a duplicate only because the
    // first has already succeeded. The refused rows use u3, which is attached only to Olga's
    // review, so they cannot fail as duplicates of their own target.
    const std::vector<Case> cases = {
        {mia, {{"pull_number", number}, {"upload_uuid", u1}}, pull_path, "Attached 1 file."},
        {mia, {{"pull_number", number}, {"review_uuid", mine_uuid}, {"upload_uuid", u2}}, mine_next, "Attached 1 file."},
        {olga,
         {{"pull_number", number}, {"review_uuid", theirs_uuid}, {"upload_uuid", u3}},
         reviews_path + "#review-" + theirs_uuid,
         "Attached 1 file."},
        {mia, {{"pull_number", number}, {"upload_uuid", u1}}, pull_path, "This upload is already attached to the target."},
        // Another's review, even for a writer; a reader on the pull and on a review.
        {olga,
         {{"pull_number", number}, {"review_uuid", mine_uuid}, {"upload_uuid", u3}},
         mine_next,
         "Write access to the attachment target is required."},
        {bob, {{"pull_number", number}, {"upload_uuid", u3}}, pull_path, "Write access to the attachment target is required."},
        {bob,
         {{"pull_number", number}, {"review_uuid", mine_uuid}, {"upload_uuid", u3}},
         mine_next,
         "Write access to the attachment target is required."},
        {mia, {{"pull_number", "999"}, {"upload_uuid", u3}}, pull_path, "Attachment target not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flash + " " + c.who->username.value);
        auto b = as(c.who);
        Fields f = {{"next", c.next}, {"csrf_token", token(b)}};
        for (const auto& e : c.fields) f.push_back(e);
        // A refused attach redirects just like a successful one, so the status cannot tell them
        // apart; only the message on the following page does.
        EXPECT_EQ(answer(b.post_form(repo_path + "/attachments/attach", f)), std::make_pair(303, c.next));
        // The fragment is cut off because it is not part of an HTTP request:
        // "...?tab=reviews#review-<uuid>" is fetched as "...?tab=reviews". A `next` without a '#'
        // makes `find` return npos, and `substr` then keeps it whole.
        EXPECT_TRUE(contains(body(b, c.next.substr(0, c.next.find('#'))), c.flash));
    }
    // Of the eight rows only the first three attach something; the duplicate, the three refusals
    // and the unknown pull must leave no event.
    EXPECT_EQ(events("attachment-created") - created_before, 3);
    {
        auto m = as(mia);
        auto up = post_multipart(m, repo_path + "/attachments/upload",
                                 {text_part("csrf_token", token(m)), text_part("pull_number", number), text_part("next", pull_path),
                                  file_part("pa-new.txt", "new bytes"), text_part("description", "on the pull")});
        EXPECT_EQ(answer(up), std::make_pair(303, pull_path));
        const std::string detail = body(m, pull_path);
        EXPECT_TRUE(contains(detail, "Uploaded and attached file."));
        // The hyphen in the filename is percent-encoded in the content link, so "pa-new.txt"
        // appears as "pa%2Dnew.txt".
        EXPECT_TRUE(contains(detail, "/content/pa%2Dnew.txt"));
        auto r = as(bob);
        // This post carries no `next`, and its refusal is a plain 403 instead of a redirect with a
        // message.
        auto refused = post_multipart(r, repo_path + "/attachments/upload",
                                      {text_part("csrf_token", token(r)), text_part("pull_number", number), file_part("pa-bob.txt", "b")});
        EXPECT_EQ(refused.status, 403);
    }
    // This file was uploaded through the attachment form and not through `upload`, so its UUID has
    // to be looked up separately.
    const std::string u_new = uuid_of(mia, repo_path, "pa-new.txt");
    // Both routes must end in the same kind of row: pa-one.txt was uploaded first and attached
    // later, pa-new.txt went through the single step.
    EXPECT_EQ(world->count("select count(*) as n from content_attachment a join file_upload u on u.id = a.file_upload_id "
                           "where a.pull_id = " +
                           std::to_string(p.id.value) + " and u.filename in ('pa-one.txt', 'pa-new.txt')"),
              2);

    // Each review's section lists its own attachments only.
    {
        auto m = as(mia);
        const std::string tab = body(m, reviews_path);
        // Comparing whole lists also proves that the pull's own attachments, u1 and the new file,
        // do not show up under a review.
        EXPECT_EQ(attached_in(review_block(tab, mine_uuid)), std::vector<std::string>{u2});
        EXPECT_EQ(attached_in(review_block(tab, theirs_uuid)), std::vector<std::string>{u3});
    }

    // Detaching with the fields the sections' forms carry.
    auto detach_form = [&](webtest::Browser& b, const std::string& page, const std::string& uuid) {
        // The temporary page may go once `forms_to` returns, since the fields are copies, and the
        // loop keeps the returned list alive while it runs.
        for (auto& f : forms_to(body(b, page), repo_path + "/attachments/detach"))
            if (field(f, "upload_uuid") == uuid) return f;
        // No matching form gives empty fields, which the callers check for before they post.
        return Fields{};
    };
    const auto deleted_before = events("attachment-deleted");
    {
        auto m = as(mia);
        const Fields on_pull = detach_form(m, pull_path, u1);
        ASSERT_FALSE(on_pull.empty());
        EXPECT_EQ(field(on_pull, "thread_number"), "<none>");
        // The form is posted untouched, so the redirect back to the pull relies on the hidden
        // inputs the page itself supplied.
        EXPECT_EQ(answer(m.post_form(repo_path + "/attachments/detach", on_pull)), std::make_pair(303, pull_path));
        EXPECT_TRUE(contains(body(m, pull_path), "Attachment removed."));
        // A reader sees no detach form; posted anyway, the review's rule refuses it.
        auto r = as(bob);
        EXPECT_TRUE(detach_form(r, reviews_path, u2).empty());
        // Mia's form is read while u2 is still attached, because the page offers it only until the
        // upload is detached.
        const Fields on_review = detach_form(m, reviews_path, u2);
        ASSERT_FALSE(on_review.empty());
        EXPECT_EQ(field(on_review, "review_uuid"), mine_uuid);
        // Bob's own token replaces Mia's, so the request gets past the CSRF check and it is the
        // review's access rule that answers.
        Fields forged = webthreads::WebThreads::merged(on_review, {{"csrf_token", token(r)}});
        EXPECT_EQ(answer(r.post_form(repo_path + "/attachments/detach", forged)), std::make_pair(303, mine_next));
        EXPECT_TRUE(contains(body(r, reviews_path), "Write access to the attachment target is required."));
        // That this succeeds shows Bob's refused attempt left the attachment in place.
        EXPECT_EQ(answer(m.post_form(repo_path + "/attachments/detach", on_review)), std::make_pair(303, mine_next));
        EXPECT_TRUE(contains(body(m, reviews_path), "Attachment removed."));
        // Posting the same form again finds nothing to remove: it still redirects, but with a
        // not-found message and without another event.
        EXPECT_EQ(answer(m.post_form(repo_path + "/attachments/detach", on_review)), std::make_pair(303, mine_next));
        EXPECT_TRUE(contains(body(m, reviews_path), "Attachment not found."));
    }
    // The two events are Mia's removals of u1 and u2; Bob's attempt and the repeated post add
    // none.
    EXPECT_EQ(events("attachment-deleted") - deleted_before, 2);

    // An archived repository: no attach forms, and attaching, uploading and detaching on the pull are refused,
    // but for the one who attached an upload, who may still take it off.
    world->alter_repo(repo, "status = 'archived'");
    {
        auto m = as(mia);
        const std::string detail = body(m, pull_path);
        EXPECT_FALSE(contains(detail, "/attachments/attach"));
        EXPECT_FALSE(contains(detail, "/attachments/upload"));
        const auto detach_forms = forms_to(detail, repo_path + "/attachments/detach");
        // The new file is the pull's last attachment now that u1 is gone, and Mia attached it
        // herself, so hers is the one detach form left.
        ASSERT_EQ(detach_forms.size(), 1u);
        EXPECT_EQ(field(detach_forms[0], "upload_uuid"), u_new);
        // u2 was detached above and is free again, so the refusal comes from the archived state
        // and not from a duplicate.
        Fields f = {{"next", pull_path}, {"csrf_token", token(m)}, {"pull_number", number}, {"upload_uuid", u2}};
        EXPECT_EQ(answer(m.post_form(repo_path + "/attachments/attach", f)), std::make_pair(303, pull_path));
        EXPECT_TRUE(contains(body(m, pull_path), "Archived repos are read-only."));
        auto up = post_multipart(m, repo_path + "/attachments/upload",
                                 {text_part("csrf_token", token(m)), text_part("pull_number", number), file_part("pa-late.txt", "l")});
        EXPECT_EQ(answer(up).first, 403);
        // A refused upload-and-attach must not leave the file behind: neither Bob's earlier try
        // nor this late one may have stored a row.
        EXPECT_EQ(world->count("select count(*) as n from file_upload where filename in ('pa-late.txt', 'pa-bob.txt')"), 0);
        auto o = as(olga);
        // Olga owns the team but did not attach this upload, so even she is refused. Her fields
        // are built by hand to test the server's rule without relying on a form.
        Fields d = {{"next", pull_path}, {"csrf_token", token(o)}, {"pull_number", number}, {"upload_uuid", u_new}};
        EXPECT_EQ(answer(o.post_form(repo_path + "/attachments/detach", d)), std::make_pair(303, pull_path));
        EXPECT_TRUE(contains(body(o, pull_path), "Archived repos are read-only."));
        // The count is still the two from before archiving, which shows Olga's post removed
        // nothing before Mia's form is used.
        EXPECT_EQ(events("attachment-deleted") - deleted_before, 2);
        EXPECT_EQ(answer(m.post_form(repo_path + "/attachments/detach", detach_forms[0])), std::make_pair(303, pull_path));
        EXPECT_TRUE(contains(body(m, pull_path), "Attachment removed."));
    }
    world->alter_repo(repo, "status = 'active'");
    EXPECT_EQ(events("attachment-deleted") - deleted_before, 3);
}

TEST_F(WebPullAttachments, OutsidersOfAPrivateRepositoryAreRefusedBeforeAnyPull) {
    auto repo = world->repo(*ann, "pa-hidden", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    const std::string repo_path = "/ann/pa-hidden";
    auto p = pull(repo, *ann, "pa-hidden-topic", "Hidden");
    // The upload is real and belongs to the repository, so Bob's refusals below cannot be put down
    // to a missing file.
    const std::string u = upload(ann, repo_path, "pa-hidden.txt");
    const std::string number = std::to_string(p.number);
    auto r = as(bob);
    const std::string tok = token(r);
    // One set of fields serves both posts. Nothing is attached, yet detaching answers 403 and not
    // a redirect saying the attachment was not found, so access to the repository is settled
    // first.
    const Fields attach = {{"next", repo_path + "/pulls/" + number}, {"csrf_token", tok}, {"pull_number", number}, {"upload_uuid", u}};
    EXPECT_EQ(r.post_form(repo_path + "/attachments/attach", attach).status, 403);
    EXPECT_EQ(r.post_form(repo_path + "/attachments/detach", attach).status, 403);
    // A detach form that cannot be read is refused by its reader before the repository is looked up, for a
    // repository the sender may not read and for one that does not exist alike.
    const Fields no_upload = {{"next", repo_path}, {"csrf_token", tok}, {"pull_number", number}};
    const Fields empty_upload = {{"next", repo_path}, {"csrf_token", tok}, {"pull_number", number}, {"upload_uuid", ""}};
    for (const std::string& path : {repo_path, std::string("/ann/pa-nowhere")}) {
        // Two paths times two forms give four posts. Looping over pointers avoids copying the
        // fields and lets the trace tell the forms apart by address.
        for (const Fields* f : {&no_upload, &empty_upload}) {
            SCOPED_TRACE(path + (f == &no_upload ? " without upload_uuid" : " with an empty upload_uuid"));
            auto refused = r.post_form(path + "/attachments/detach", *f);
            // The complete form above got 403 on this same repository, while these get 422, and
            // the missing repository answers the same. The status therefore does not reveal
            // whether a repository exists.
            EXPECT_EQ(refused.status, 422) << refused.body;
            EXPECT_TRUE(contains(refused.body, "upload_uuid")) << refused.body;
        }
    }
    // This form is complete, so it gets past its reader and meets the repository's access check,
    // unlike the unreadable ones above.
    auto up = post_multipart(r, repo_path + "/attachments/upload",
                             {text_part("csrf_token", tok), text_part("pull_number", number), file_part("pa-x.txt", "x")});
    EXPECT_EQ(up.status, 403);
    // No row for the pull confirms that none of the refused requests attached anything before it
    // was turned down.
    EXPECT_EQ(world->count("select count(*) as n from content_attachment where pull_id = " + std::to_string(p.id.value)), 0);
}

}  // namespace
}  // namespace webpulls
