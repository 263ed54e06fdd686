// Readers of the REST frame that need no server: the authorization header, API scope texts, the stream's
// query and wire texts.
#include <gtest/gtest.h>

#include <functional>

#include "api/auth.hpp"
#include "api/event_scope.hpp"
#include "api/json_body.hpp"
#include "api/tail_events.hpp"
#include "base/base64.hpp"

namespace {

// Flattens the three-way result into one string so that a table row can state it. A nullopt leaves
// the header unset, which is a different input from a header with an empty value. The token case
// is tried first, then Missing, and whatever remains reads as "unusable".
std::string credential(std::optional<std::string> header) {
    http::Headers h;
    if (header) h.set("authorization", *header);
    auto c = api::auth::bearer_token(h);
    if (auto* t = std::get_if<api::auth::Token>(&c)) return "token[" + t->text + "]";
    return std::holds_alternative<api::auth::Missing>(c) ? "missing" : "unusable";
}

TEST(BearerToken, Forms) {
    // The scheme matches in either case and the spaces after it are skipped, but trailing spaces
    // stay in the token. A bare "Bearer" is unusable while "Bearer " gives an empty token. Basic
    // drops the user name and splits at the first colon, so "u:p:q" yields "p:q"; there an empty
    // password is refused. The \x80 escape ends at the following x, which is not a hex digit, so
    // the header holds byte 0x80 and then an x.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "missing"},
        {"Bearer abc", "token[abc]"},
        {"BEARER   abc ", "token[abc ]"},
        {"Bearer ", "token[]"},
        {"Bearer", "unusable"},
        {"Bearerabc", "unusable"},
        {"Bearer \x80x", "unusable"},
        {"Basic " + base::base64::encode("u:p:q"), "token[p:q]"},
        {"basic    " + base::base64::encode(":tok"), "token[tok]"},
        {"Basic " + base::base64::encode("u:"), "unusable"},
        {"Basic " + base::base64::encode("nocolon"), "unusable"},
        {"Basic " + base::base64::encode("u:a\nb"), "unusable"},
        {"Basic abc", "unusable"},
        {"Digest x", "unusable"},
    };
    for (const auto& [header, expected] : cases) EXPECT_EQ(credential(header), expected) << header.value_or("(none)");
}

// Names the alternative the parser chose along with its fields, so a row fails both when a text
// lands in the wrong type and when a field is cut wrongly.
std::string scope_shape(std::string_view text) {
    auto s = api::event::parse_api_scope(text);
    if (!s) return "invalid";
    using RS = models::RequestedScope;
    // The explicit std::string return type is needed: the Self branch returns a character pointer
    // and the others a string, and std::visit requires one return type for all alternatives.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branches must be if constexpr because each one reads members that other
            // alternatives lack. The final else takes whatever type is left, so an alternative
            // added later would be reported as "thread" if it has a locator and a number, and
            // would not compile otherwise.
            if constexpr (std::is_same_v<T, RS::Self>) return "self";
            else if constexpr (std::is_same_v<T, RS::User>) return "user " + v.username;
            else if constexpr (std::is_same_v<T, RS::Team>) return "team " + v.slug;
            else if constexpr (std::is_same_v<T, RS::Repo>) return "repo " + v.locator.text();
            else if constexpr (std::is_same_v<T, RS::Pull>) return "pull " + v.locator.text() + " #" + std::to_string(v.number);
            else return "thread " + v.locator.text() + " #" + std::to_string(v.number);
        },
        s->value);
}

TEST(ApiScope, Syntax) {
    // Kind words are case-sensitive and nothing is trimmed. Only the first colon separates, hence
    // user "a:b". A repo path has two segments, or three when the first is "teams", so "teams/app"
    // is refused as incomplete. Numbers run from 1 to 2147483647; leading zeros and one plus sign
    // are accepted, so 007 and +7 both read as 7.
    const std::pair<std::string, std::string> cases[] = {
        {"self", "self"},
        {"Self", "invalid"},
        {" self", "invalid"},
        {"self:", "invalid"},
        {"self:x", "invalid"},
        {"user:", "invalid"},
        {"nocolon", "invalid"},
        {"Repo:ops/app", "invalid"},
        {"team:a/b", "invalid"},
        {"user:a:b", "user a:b"},
        {"repo:ops/app", "repo ops/app"},
        {"repo:teams/core/app", "repo teams/core/app"},
        {"repo:teams/app", "invalid"},
        {"repo:ops/app/x", "invalid"},
        {"repo:/app", "invalid"},
        {"repo:ops/", "invalid"},
        {"repo:teams/core/app/x", "invalid"},
        {"pull:ops/app/7", "pull ops/app #7"},
        {"pull:ops/app/007", "pull ops/app #7"},
        {"pull:ops/app/+7", "pull ops/app #7"},
        {"thread:teams/core/app/3", "thread teams/core/app #3"},
        {"pull:ops/app/0", "invalid"},
        {"pull:ops/app/-7", "invalid"},
        {"pull:ops/app/+", "invalid"},
        {"pull:ops/app/ 7", "invalid"},
        {"pull:ops/app/2147483648", "invalid"},
        {"pull:teams/app/7", "invalid"},
        {"pull:ops/app", "invalid"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(scope_shape(text), expected) << text;
}

TEST(TailEventsQuery, Reading) {
    // Repeated keys collect in order, a comma does not split a value, and an empty scope is kept
    // as an entry. A raw + decodes to a space, while %2B7 decodes to "+7" and then reads as the
    // number 7. The unknown key foo is ignored.
    auto q = api::tail_events::read_query("scope=a&scope=b,c&scope=&kind=x+y&last_event_id=%2B7&html=true&foo=bar");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->scope, (std::vector<std::string>{"a", "b,c", ""}));
    EXPECT_EQ(q->kind, (std::vector<std::string>{"x y"}));
    EXPECT_EQ(q->last_event_id, 7);
    EXPECT_TRUE(q->html);
    // The second occurrence has no equals sign and still counts as a repeat. The -1 is not the
    // cause of the refusal, since the reader accepts it when it is given once.
    auto negative = api::tail_events::read_query("last_event_id=-1&last_event_id");
    ASSERT_FALSE(negative);  // given twice
    EXPECT_EQ(negative.error().message, "Failed to deserialize query string: unsupported value");
    // An empty value reads as no cursor, not as a malformed number.
    EXPECT_EQ(api::tail_events::read_query("last_event_id=")->last_event_id, std::nullopt);
    // The reader checks only that this is a number; the sign is left to validate_last_event_id,
    // which refuses negatives.
    EXPECT_EQ(api::tail_events::read_query("last_event_id=-1")->last_event_id, -1);
    EXPECT_EQ(api::tail_events::read_query("html=1").error().message,
              "Failed to deserialize query string: provided string was not `true` or `false`");
}

// The stream's wire bytes come from the events module and are tested there; the cursor check is ours.
TEST(TailEventsCursor, NegativeIsRefused) {
    // Zero is the lowest cursor accepted, and an accepted value comes back unchanged.
    EXPECT_EQ(api::tail_events::validate_last_event_id(0), 0);
    EXPECT_EQ(api::tail_events::validate_last_event_id(INT64_MAX), INT64_MAX);
    // Both elements must have the same type for the braced list to deduce, so -1 is spelled as an
    // int64_t to match INT64_MIN.
    for (std::int64_t bad : {std::int64_t{-1}, INT64_MIN}) {
        auto r = api::tail_events::validate_last_event_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status(), 400);
        EXPECT_EQ(r.error().code(), "last_event_id");
        EXPECT_EQ(r.error().detail(), "last_event_id must be a non-negative integer.");
    }
}

TEST(JsonBody, ContentTypes) {
    // Case and parameters after the semicolon do not matter, and a +json suffix counts under
    // application.
    for (const char* ok : {"application/json", "Application/JSON; charset=utf-8", "application/problem+json"})
        EXPECT_TRUE(api::is_json_content_type(std::string_view(ok))) << ok;
    // Each row misses by one detail: a longer subtype that merely begins with json, a +json suffix
    // outside application, and a suffix with no name before it.
    for (const char* bad : {"text/plain", "application/jsonx", "text/x+json", "application/+json"})
        EXPECT_FALSE(api::is_json_content_type(std::string_view(bad))) << bad;
    // A request without the header is not assumed to carry JSON.
    EXPECT_FALSE(api::is_json_content_type(std::nullopt));
}

TEST(JsonBody, DuplicateKeysAtEveryDepth) {
    // Keys need to be unique only within their own object, so y may appear in a and in both
    // elements of b. The escaped quote in c must not end that string early.
    EXPECT_TRUE(api::parse_json_object(R"({"a":{"x":1,"y":2},"b":[{"y":1},{"y":2}],"c":"a\"a"})", api::BodyRecord{"struct T"}));
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a":1,"b":{"a":2},"a":3})", "a"},
        {R"({"a":{"x":1,"x":2}})", "x"},
        {R"({"links":[{"kind":"path","target":"a","target":"b"}]})", "target"},
        {R"([{"k":{"deep":[{"z":1,"z":2}]}}])", "z"},
        {R"({"a":1,"\u0061":2})", "a"},
    };
    static constexpr std::string_view kOne[] = {"k"};  // the array form's one member
    for (const auto& [text, key] : cases) {
        auto dup = api::parse_json_object(text, api::BodyRecord{"struct T", kOne});
        // This has to be an ASSERT, because the lines below read error(), which exists only when
        // parsing failed.
        ASSERT_FALSE(dup) << text;
        EXPECT_EQ(dup.error().status, 422);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test. Text after the quoted key is left unchecked.
        EXPECT_EQ(dup.error().message.rfind(
                      "Failed to deserialize the JSON body into the target type: duplicate field `" + std::string(key) + "`", 0),
                  0u)
            << dup.error().message;
    }
}

// What one reader makes of one member: the value as text, "absent", or the refusal's message after the
// 422 prefix.
template <class Read>
std::string member_of(const std::string& object, api::JsonFields::Null null, Read read) {
    // A body that fails to parse returns "unparsed", which keeps a broken test input apart from a
    // refusal by the reader under test.
    auto o = api::parse_json_object(object, api::BodyRecord{"struct T"});
    if (!o) return "unparsed";
    api::JsonFields f(*o, null);
    auto r = read(f);
    if (!r) {
        const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
        EXPECT_EQ(r.error().status, 422);
        // The prefix is cut only when it is really there. A message without it comes back whole,
        // so the row's comparison shows the difference.
        return r.error().message.substr(r.error().message.rfind(prefix, 0) == 0 ? prefix.size() : 0);
    }
    return *r;
}

TEST(JsonFields, IntegersStayInsideTheirType) {
    auto i32 = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        // The result has two layers: the expected holds a refusal or an optional, and the optional
        // is empty when the member is absent. That is why a value is reached with two
        // dereferences.
        auto v = f.optional_i32("n");
        if (!v) return std::unexpected(v.error());
        return *v ? std::to_string(**v) : std::string("absent");
    };
    // The large rows would look valid if narrowed: 4294967301 is 2^32 + 5 and would become 5 in 32
    // bits. A whole number out of range is an "invalid value", while another JSON kind, including
    // 1.5, is an "invalid type".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"n":60})", "60"},
        {R"({"n":-2147483648})", "-2147483648"},
        {R"({"n":2147483647})", "2147483647"},
        {R"({"n":2147483648})", "n: invalid value: integer `2147483648`, expected i32"},
        {R"({"n":4294967301})", "n: invalid value: integer `4294967301`, expected i32"},
        {R"({"n":-2147483649})", "n: invalid value: integer `-2147483649`, expected i32"},
        {R"({"n":18446744073709551615})", "n: invalid value: integer `18446744073709551615`, expected i32"},
        {R"({"n":1.5})", "n: invalid type: floating point `1.5E0`, expected i32"},
        {R"({"n":"60"})", "n: invalid type: string \"60\", expected i32"},
        {R"({"n":true})", "n: invalid type: boolean `true`, expected i32"},
        {R"({})", "absent"},
    };
    for (const auto& [object, want] : cases) EXPECT_EQ(member_of(object, api::JsonFields::Null::absent, i32), want) << object;
    // The same null is read under both policies: one treats it as a member that was not sent, the
    // other refuses it and names the expected type.
    EXPECT_EQ(member_of(R"({"n":null})", api::JsonFields::Null::absent, i32), "absent");
    EXPECT_EQ(member_of(R"({"n":null})", api::JsonFields::Null::refused, i32), "n: invalid type: null, expected i32");
}

TEST(JsonFields, SmallAndLargeIntegersAndRequiredBooleans) {
    auto i16 = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        // 65537 is 2^16 + 1 and would wrap to 1 in 16 bits, so the range has to be checked before
        // narrowing.
        auto v = f.optional_i16("n");
        if (!v) return std::unexpected(v.error());
        return *v ? std::to_string(**v) : std::string("absent");
    };
    // A required member has no absent state, so one dereference is enough. Its absence is an error
    // whose message lacks the leading "n: " that a bad value gets.
    auto required16 = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.required_i16("n");
        if (!v) return std::unexpected(v.error());
        return std::to_string(*v);
    };
    // 9223372036854775808 is one past the largest i64 and must still be echoed exactly in the
    // message. 2.0 is refused although it is whole, because it is written as floating point.
    auto i64 = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.optional_i64("n");
        if (!v) return std::unexpected(v.error());
        return *v ? std::to_string(**v) : std::string("absent");
    };
    auto flag = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.required_bool("b");
        if (!v) return std::unexpected(v.error());
        return std::string(*v ? "true" : "false");
    };
    using Read = std::function<std::expected<std::string, http::Rejection>(const api::JsonFields&)>;
    struct Case {
        const char* what;
        // Every lambda has its own type, so std::function gives them a common one that a single
        // table can hold.
        Read read;
        std::string object, want;
    };
    const Case cases[] = {
        {"i16", i16, R"({"n":32767})", "32767"},
        {"i16", i16, R"({"n":-32768})", "-32768"},
        {"i16", i16, R"({"n":32768})", "n: invalid value: integer `32768`, expected i16"},
        {"i16", i16, R"({"n":-32769})", "n: invalid value: integer `-32769`, expected i16"},
        {"i16", i16, R"({"n":65537})", "n: invalid value: integer `65537`, expected i16"},
        {"i16", i16, R"({"n":"1"})", "n: invalid type: string \"1\", expected i16"},
        {"i16", i16, R"({})", "absent"},
        {"required i16", required16, R"({})", "missing field `n`"},
        {"required i16", required16, R"({"n":0})", "0"},
        {"i64", i64, R"({"n":9223372036854775807})", "9223372036854775807"},
        {"i64", i64, R"({"n":-9223372036854775808})", "-9223372036854775808"},
        {"i64", i64, R"({"n":9223372036854775808})", "n: invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", i64, R"({"n":2.0})", "n: invalid type: floating point `2E0`, expected i64"},
        {"bool", flag, R"({"b":false})", "false"},
        {"bool", flag, R"({})", "missing field `b`"},
        {"bool", flag, R"({"b":1})", "b: invalid type: integer `1`, expected a boolean"},
    };
    // The refusing policy applies to a null that was sent, not to a missing key: the i16 row with
    // an empty object still gives "absent".
    for (const auto& c : cases) EXPECT_EQ(member_of(c.object, api::JsonFields::Null::refused, c.read), c.want) << c.what << " " << c.object;
    // Under the absent policy a null counts as not sent, so a required member reports it as
    // missing, not as a wrong type.
    EXPECT_EQ(member_of(R"({"b":null})", api::JsonFields::Null::absent, flag), "missing field `b`");
}

TEST(JsonFields, UuidsTimesAndNulls) {
    auto uuid = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.required_uuid("u");
        if (!v) return std::unexpected(v.error());
        return v->to_string();
    };
    // Upper-case digits are accepted and the value prints in lower case.
    EXPECT_EQ(member_of(R"({"u":"6F9619FF-8B86-D011-B42D-00CF4FC964FF"})", api::JsonFields::Null::absent, uuid),
              "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    // Only the start of the message is compared, leaving the parser's own explanation free to
    // vary.
    EXPECT_EQ(member_of(R"({"u":"nope"})", api::JsonFields::Null::absent, uuid).rfind("u: UUID parsing failed: ", 0), 0u);
    EXPECT_EQ(member_of(R"({"u":null})", api::JsonFields::Null::absent, uuid), "missing field `u`");
    EXPECT_EQ(member_of(R"({})", api::JsonFields::Null::absent, uuid), "missing field `u`");

    auto time = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.optional_time("t");
        if (!v) return std::unexpected(v.error());
        return *v ? base::time::format_rfc3339(**v) : std::string("absent");
    };
    // The offset is applied, so 09:30 at +01:00 becomes 08:30 UTC, and the fraction .25 is written
    // with three digits as .250.
    EXPECT_EQ(member_of(R"({"t":"2030-03-01T09:30:00.25+01:00"})", api::JsonFields::Null::absent, time), "2030-03-01T08:30:00.250Z");
    // A date without a time is refused; the check covers only the member name at the front of the
    // message.
    EXPECT_EQ(member_of(R"({"t":"2030-03-01"})", api::JsonFields::Null::absent, time).rfind("t: ", 0), 0u);
    EXPECT_EQ(member_of(R"({"t":null})", api::JsonFields::Null::absent, time), "absent");

    auto text = [](const api::JsonFields& f) -> std::expected<std::string, http::Rejection> {
        auto v = f.optional_string("s");
        if (!v) return std::unexpected(v.error());
        // The arrow reaches the optional inside the expected, so value_or supplies the word only
        // when the member was absent.
        return v->value_or("absent");
    };
    EXPECT_EQ(member_of(R"({"s":null})", api::JsonFields::Null::absent, text), "absent");
    EXPECT_EQ(member_of(R"({"s":null})", api::JsonFields::Null::refused, text), "s: invalid type: null, expected a string");
}

}  // namespace
