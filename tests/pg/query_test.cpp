// Parameters and column decoding against the real server: every value goes out as text and comes back as text.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

using namespace std::chrono_literals;

namespace {

// Tests of this fixture share one database through url_, so tables left by one test stay there for
// the next, and a test that needs tables drops them first. Connections are not shared: each body
// builds its own pool from url_.
class QueryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test, and leaves url_ empty when no cluster is configured.
        if (!vtest::cluster_url().empty()) url_ = vtest::empty_database("pg_query");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    static std::string url_;
};
std::string QueryTest::url_;

// Picks values at the edges of their types, sends them through one SELECT and reads each back by
// column name. A slip in writing or in reading shows up as an unequal value.
TEST_F(QueryTest, ScalarsRoundTripThroughTheServer) {
    pg::Uuid u = *base::uuid::parse("0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b");
    // A leap day with a full microsecond fraction, the finest step timestamptz stores, so nothing
    // may be rounded on the way.
    pg::Timestamp ts = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 58s + 123456us;
    // Midnight with no fraction: the server prints no fractional part here, so the reader must
    // manage with and without one.
    pg::Timestamp whole = std::chrono::sys_days{std::chrono::year{1999} / 12 / 31};
    // The hex escape for the accented letter ends after a9 because the following l is not a hex
    // digit. Both kinds of quote and the backslash must arrive as plain data.
    std::string text = "h\xc3\xa9llo 'quoted' \"dq\" \\ back";
    pg::TimeOfDay tm{13h + 5min + 7s + 250000us};
    pg::Json json{R"({"b": [1, 2], "a": "x"})"};
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        // The smallest bigint is written as a subtraction because 9223372036854775808 fits no
        // signed 64-bit literal, and the minus sign would be applied only after the literal was
        // read.
        auto row = co_await pg::Executor(pool).query_one(
            "-- $1 - bigint, $2 - int4, $3 - smallint, $4 - bool, $5 - text, $6 - uuid, $7 - timestamptz,\n"
            "-- $8 - timestamptz, $9 - time, $10 - jsonb, $11 - double precision\n"
            "SELECT $1::bigint AS i64, $2::int4 AS i32, $3::int2 AS i16, $4::bool AS b, $5::text AS t,"
            " $6::uuid AS u, $7::timestamptz AS ts, $8::timestamptz AS whole, $9::time AS tm, $10::jsonb AS j,"
            " $11::float8 AS d, 'a.b.c'::text AS path",
            std::int64_t{-9223372036854775807 - 1}, std::int32_t{2147483647}, std::int16_t{-32768}, true, text, u, ts, whole, tm, json,
            0.1);
        // Inside the coroutine a failure is returned with co_return and checked after run. The
        // ASSERT macros contain a plain return, which a coroutine may not have, so the body uses
        // EXPECT only.
        if (!row) co_return std::unexpected(row.error());
        EXPECT_EQ(row->get<std::int64_t>("i64"), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(row->get<std::int32_t>("i32"), 2147483647);
        EXPECT_EQ(row->get<std::int16_t>("i16"), -32768);
        EXPECT_TRUE(row->get<bool>("b"));
        EXPECT_EQ(row->get<std::string>("t"), "h\xc3\xa9llo 'quoted' \"dq\" \\ back");
        EXPECT_EQ(row->get<pg::Uuid>("u"), u);
        EXPECT_EQ(row->get<pg::Timestamp>("ts"), ts);
        EXPECT_EQ(row->get<pg::Timestamp>("whole"), whole);
        // The server drops trailing zeros and prints 13:05:07.25, so the reader has to take the
        // fraction as 250000 microseconds and not as 25.
        EXPECT_EQ(row->get<pg::TimeOfDay>("tm").since_midnight, 13h + 5min + 7s + 250000us);
        EXPECT_EQ(row->get<pg::Json>("j").text, R"({"a": "x", "b": [1, 2]})");  // jsonb normalises key order
        // Compared exactly, not approximately: the text must carry enough digits in both
        // directions to give the same double again.
        EXPECT_EQ(row->get<double>("d"), 0.1);
        // Has to follow the reads. get returns a plain value and leaves its failure in the row, so
        // this one check covers every get above.
        EXPECT_TRUE(row->status());
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, AParameterHoldingNulIsRefusedNotCut) {
    // Sent as a C string the value would end at the NUL and match "ab"; it must not reach the server at all.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        // The length is given because the constructor taking only a pointer would stop at the NUL
        // and build "ab". The five characters are a, b, NUL, c and d.
        const std::string with_nul("ab\0cd", 5);
        // The NUL sits in the second element, so looking at the first alone would miss it.
        const std::vector<std::string> in_array{"x", with_nul};
        const std::string plain = "ok";
        // A value cut at the NUL would make this a perfectly good query returning cut = true, so
        // any row at all means the parameter was sent.
        auto scalar = co_await pg::Executor(pool).query_one("-- $1 - text\nSELECT $1::text = 'ab' AS cut", with_nul);
        EXPECT_FALSE(scalar) << "a NUL parameter reached the server";
        if (!scalar) { EXPECT_EQ(scalar.error().kind, pg::ErrorKind::Usage); }
        auto array = co_await pg::Executor(pool).query_one("-- $1 - text[]\nSELECT cardinality($1::text[]) AS n", in_array);
        EXPECT_FALSE(array) << "a NUL array element reached the server";
        // The connection is still good for the next statement.
        auto after = co_await pg::Executor(pool).query_one("-- $1 - text\nSELECT $1::text AS t", plain);
        if (!after) co_return std::unexpected(after.error());
        EXPECT_EQ(after->get<std::string>("t"), "ok");
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, TimestampsAreReadInUtcWhateverTheSessionZone) {
    // The connection sets TimeZone=UTC; a value written with an offset comes back as the same instant.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        auto row = co_await pg::Executor(pool).query_one(
            "-- no parameters\n"
            "SELECT current_setting('TimeZone') AS zone,"
            " '2024-06-01 12:00:00+05:30'::timestamptz AS ts, '2024-06-01 12:00:00+05:30'::timestamptz::text AS txt");
        if (!row) co_return std::unexpected(row.error());
        EXPECT_EQ(row->get<std::string>("zone"), "UTC");
        // The text form is made by the server and so follows the session zone: 12:00 at +05:30 is
        // 06:30 in UTC. The next check decodes the same instant on the client.
        EXPECT_EQ(row->get<std::string>("txt"), "2024-06-01 06:30:00+00");
        EXPECT_EQ(row->get<pg::Timestamp>("ts"), std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 6h + 30min);
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, ArraysKeepEveryElementIntact) {
    // Elements that would break a naively written array literal.
    std::vector<std::string> texts{"a,b", "q\"uote", "back\\slash", "", "NULL", " sp ", "{brace}", "semi;colon"};
    // A real null next to the word NULL: the second element must come back empty and the third as
    // text.
    std::vector<std::optional<std::string>> with_null{"x", std::nullopt, "NULL"};
    std::vector<std::int64_t> big{1, -2, 9223372036854775807};
    std::vector<std::int32_t> small{};
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        auto row = co_await pg::Executor(pool).query_one(
            "-- $1 - text[], $2 - text[] with NULL elements, $3 - bigint[], $4 - int4[]\n"
            "SELECT $1::text[] AS texts, array_length($1::text[], 1) AS n, ($1::text[])[5] IS NULL AS fifth_null,"
            " $2::text[] AS with_null, ($2::text[])[2] IS NULL AS second_null, ($2::text[])[3] AS third,"
            " $3::bigint[] AS big, $4::int4[] AS small, cardinality($4::int4[]) AS small_n",
            texts, with_null, big, small);
        if (!row) co_return std::unexpected(row.error());
        EXPECT_EQ(row->get<std::vector<std::string>>("texts"), texts);
        EXPECT_EQ(row->get<std::int32_t>("n"), 8);
        EXPECT_FALSE(row->get<bool>("fifth_null"));  // the word NULL is text, not a NULL element
        EXPECT_EQ((row->get<std::vector<std::optional<std::string>>>("with_null")), with_null);
        EXPECT_TRUE(row->get<bool>("second_null"));
        EXPECT_EQ(row->get<std::string>("third"), "NULL");
        EXPECT_EQ(row->get<std::vector<std::int64_t>>("big"), big);
        EXPECT_EQ(row->get<std::vector<std::int32_t>>("small"), small);
        // The query uses cardinality for the empty array because array_length gives NULL there,
        // not 0.
        EXPECT_EQ(row->get<std::int32_t>("small_n"), 0);
        EXPECT_TRUE(row->status());
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, NullsAndDecodeFailures) {
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        // NULL is passed in two ways, as an empty optional that still names its type and as a bare
        // nullopt.
        auto row = co_await pg::Executor(pool).query_one(
            "-- $1 - bigint (NULL), $2 - text (NULL)\n"
            "SELECT $1::bigint AS a, $2::text AS b, 'abc'::text AS word, ARRAY[1, NULL]::int4[] AS holes",
            std::optional<std::int64_t>{}, std::nullopt);
        if (!row) co_return std::unexpected(row.error());
        EXPECT_EQ(row->get<std::optional<std::int64_t>>("a"), std::nullopt);
        EXPECT_TRUE(row->is_null("b"));
        // The expected vector stands in parentheses because the preprocessor does not group by
        // braces and would split the macro argument at the comma.
        EXPECT_EQ((row->get<std::vector<std::optional<std::int32_t>>>("holes")),
                  (std::vector<std::optional<std::int32_t>>{1, std::nullopt}));
        // Reading a NULL into an optional, or asking is_null, is no failure, so the row is still
        // in good standing here.
        EXPECT_TRUE(row->status());

        // Each failure is a Decode error value; the row remembers the first one.
        auto null_into_plain = row->try_get<std::int64_t>("a");
        EXPECT_EQ(null_into_plain.error().message, "unexpected NULL in column \"a\"");
        EXPECT_EQ(row->try_get<std::int64_t>("word").error().kind, pg::ErrorKind::Decode);
        EXPECT_EQ(row->try_get<std::vector<std::int32_t>>("holes").error().kind, pg::ErrorKind::Decode);
        // get answers a failure with the type's empty value and records it in the row. This is the
        // first failure recorded, and the one on the next line must not replace it.
        EXPECT_EQ(row->get<std::string>("missing"), "");
        EXPECT_EQ(row->get<std::int64_t>("word"), 0);
        EXPECT_FALSE(row->status());
        EXPECT_EQ(row->status().error().message, "no column named \"missing\" in the result");
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, ColumnsAreFoundByTheirWholeNameInAnyOrder) {
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        // generate_series gives two identical rows, so the same lookups are repeated on a second
        // row of the same result.
        auto wide =
            co_await pg::Executor(pool).query("-- no parameters\nSELECT 1 AS ab, 2 AS a, 3 AS abc, 4 AS b FROM generate_series(1, 2)");
        // The names a and b return at other positions: a is at 1 in wide but 0 here, b at 3 but 1
        // here. A position remembered from one result would be wrong in the other.
        auto narrow = co_await pg::Executor(pool).query("-- no parameters\nSELECT 20 AS a, 40 AS b");
        if (!wide) co_return std::unexpected(wide.error());
        if (!narrow) co_return std::unexpected(narrow.error());
        // Names that are prefixes of one another, read in statement order, backwards, repeated, and alternating
        // between two results.
        const std::vector<std::pair<const char*, std::int32_t>> reads = {{"ab", 1},  {"a", 2}, {"abc", 3}, {"b", 4}, {"b", 4},
                                                                         {"abc", 3}, {"a", 2}, {"ab", 1},  {"a", 2}, {"a", 2}};
        for (const auto& row : *wide)
            for (const auto& [name, value] : reads) {
                EXPECT_EQ(row.get<std::int32_t>(name), value) << name;
                // Read after every lookup in wide, so that lookups switch between the two results
                // each time.
                EXPECT_EQ((*narrow)[0].get<std::int32_t>("b"), 40);
            }
        EXPECT_EQ((*narrow)[0].get<std::int32_t>("a"), 20);
        // Positions count from 0, so the third column is 2, and -1 means no such column. A longer
        // name that starts with a real one, and the empty name that is a prefix of all, must both
        // find nothing.
        EXPECT_EQ(wide->column("abc"), 2);
        EXPECT_EQ(wide->column("abcd"), -1);
        EXPECT_EQ(wide->column(""), -1);
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(QueryTest, UuidsAreReadInEveryFormTheReaderTakes) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Upper case and the form without dashes are accepted. The bad cases cover a wrong length and
    // a wrong character at the start, middle and end. The colon directly follows 9 in ASCII, so a
    // digit range one too wide would take it, and the doubled dash keeps the length at 36 while
    // filling a digit's place.
    const Case cases[] = {
        {"0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b", true},
        {"0189A5B2-7C3D-4E5F-8A9B-0C1D2E3F4A5B", true},
        {"0189a5b27c3d4e5f8a9b0c1d2e3f4a5b", true},
        {"0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5g", false},  // the canonical shape with a stray letter at the end
        {"0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5", false},
        {"x189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b", false},  // the first digit, and one inside a group below
        {"0189a5b2-7c3d-4e5f-8a9b-0c1d2e:f4a5b", false},
        {"0189a5b2-7c3d-4e5f-8a9b--c1d2e3f4a5b", false},
    };
    const pg::Uuid expected = *base::uuid::parse("0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<pg::Uuid, pg::Error>> {
            auto pool = pgtest::make_pool(io, url_);
            // Selected as text, not uuid, so the server neither rejects nor reformats the string
            // and the client's reader sees it exactly as written.
            auto row = co_await pg::Executor(pool).query_one("-- $1 - text\nSELECT $1::text AS u", std::string(c.text));
            if (!row) co_return std::unexpected(row.error());
            // The decoding result becomes the result of the whole run, so a refused text arrives
            // below as an error value.
            co_return row->try_get<pg::Uuid>("u");
        });
        EXPECT_EQ(r.has_value(), c.valid);
        // Each accepted form must give the same value. For a refused one the kind matters, since a
        // lost connection would also leave r without a value.
        if (r) EXPECT_EQ(*r, expected);
        else EXPECT_EQ(r.error().kind, pg::ErrorKind::Decode);
    }
}

TEST_F(QueryTest, ServerErrorsCarrySqlstateAndConstraint) {
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        pg::Executor db(pool);
        // Both tables are dropped in one statement, so the foreign key from q_child does not stop
        // q_parent from going.
        auto made = co_await db.run_script(
            "DROP TABLE IF EXISTS q_parent, q_child;"
            "CREATE TABLE q_parent (id bigint PRIMARY KEY, name text CONSTRAINT unique_q_name UNIQUE);"
            "CREATE TABLE q_child (parent_id bigint REFERENCES q_parent (id));");
        if (!made) co_return std::unexpected(made.error());
        auto n = co_await db.execute("-- $1 - id, $2 - name\nINSERT INTO q_parent VALUES ($1, $2)", std::int64_t{1}, "x");
        if (!n) co_return std::unexpected(n.error());
        // execute answers with the number of rows affected.
        EXPECT_EQ(*n, 1u);

        // The id is new and only the name repeats, so the constraint reported is the named unique
        // one and not the primary key.
        auto dup = co_await db.execute("-- $1 - id, $2 - name\nINSERT INTO q_parent VALUES ($1, $2)", std::int64_t{2}, "x");
        EXPECT_EQ(dup.error().kind, pg::ErrorKind::Server);
        EXPECT_EQ(dup.error().sqlstate, "23505");
        EXPECT_EQ(dup.error().constraint, "unique_q_name");

        auto fk = co_await db.execute("-- $1 - parent id\nINSERT INTO q_child VALUES ($1)", std::int64_t{99});
        // The script gives this foreign key no name, so PostgreSQL builds one from the table, the
        // column and the suffix fkey.
        EXPECT_EQ(fk.error().constraint, "q_child_parent_id_fkey");

        auto syntax = co_await db.query("-- no parameters\nSELEKT 1");
        EXPECT_EQ(syntax.error().sqlstate, "42601");
        EXPECT_TRUE(syntax.error().constraint.empty());

        // The same empty result is an error for query_one but a success for query_opt, whose inner
        // optional is then empty.
        auto none = co_await db.query_one("-- $1 - id\nSELECT name FROM q_parent WHERE id = $1", std::int64_t{42});
        EXPECT_EQ(none.error().kind, pg::ErrorKind::NoRows);
        auto opt = co_await db.query_opt("-- $1 - id\nSELECT name FROM q_parent WHERE id = $1", std::int64_t{42});
        EXPECT_TRUE(opt && !*opt);

        // The connection stays usable after every one of those failures.
        auto ok = co_await db.query_one("-- no parameters\nSELECT count(*) AS n FROM q_parent");
        if (!ok) co_return std::unexpected(ok.error());
        // Still 1, because the refused duplicate left no row. count(*) is a bigint, hence the
        // 64-bit read.
        EXPECT_EQ(ok->get<std::int64_t>("n"), 1);
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace

namespace {

TEST_F(QueryTest, LtreePathsAndArrayMembershipAsStoresUseThem) {
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        pg::Executor db(pool);
        auto made = co_await db.run_script(
            "CREATE EXTENSION IF NOT EXISTS ltree;"
            "DROP TABLE IF EXISTS q_node;"
            "CREATE TABLE q_node (id bigint PRIMARY KEY, path ltree NOT NULL);"
            "INSERT INTO q_node VALUES (1, 'root'), (2, 'root.a'), (3, 'root.a.b'), (4, 'other');");
        if (!made) co_return std::unexpected(made.error());
        std::string root = "root.a";
        // The path condition finds rows 2 and 3 and the ids find 1, 3 and 4. Row 3 meets both but
        // is returned once, and 99 matches nothing.
        std::vector<std::int64_t> ids{1, 3, 4, 99};
        auto rows = co_await db.query(
            "-- $1 - ltree path prefix, $2 - bigint[] ids\n"
            "SELECT id, path, subpath(path, 0, 1) AS head FROM q_node"
            " WHERE (path <@ $1::ltree OR id = ANY($2)) ORDER BY id",
            root, ids);
        if (!rows) co_return std::unexpected(rows.error());
        // The lambda reads with get, which gives an empty value on failure, so got must be checked
        // before its pairs are used.
        auto got =
            pg::decode_rows(*rows, [](const pg::Row& row) { return std::pair(row.get<std::int64_t>("id"), row.get<std::string>("path")); });
        if (!got) co_return std::unexpected(got.error());
        EXPECT_EQ(*got, (std::vector<std::pair<std::int64_t, std::string>>{{1, "root"}, {2, "root.a"}, {3, "root.a.b"}, {4, "other"}}));
        // all is a reserved word and can name a column here only because AS stands before it.
        auto paths = co_await db.query_one("-- no parameters\nSELECT array_agg(path ORDER BY id) AS all FROM q_node");
        if (!paths) co_return std::unexpected(paths.error());
        EXPECT_EQ(paths->get<std::vector<std::string>>("all"), (std::vector<std::string>{"root", "root.a", "root.a.b", "other"}));
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace

namespace {

TEST_F(QueryTest, StatementsKeepAnsweringAcrossSchemaChangesAndManyTexts) {
    // Statements are prepared once per connection: a column whose type changes under a prepared statement, and
    // more distinct texts than a connection keeps prepared, must both go unnoticed by callers.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        pg::Executor db(pool);
        auto made = co_await db.run_script("DROP TABLE IF EXISTS q_shape; CREATE TABLE q_shape (a int4); INSERT INTO q_shape VALUES (7);");
        if (!made) co_return std::unexpected(made.error());
        // The text must stay valid across the type change, so the condition casts a to text, while
        // SELECT * lets the result type follow the table. With a floor of 1, both "7" and "7x"
        // pass.
        const std::string read = "-- $1 - floor\nSELECT * FROM q_shape WHERE length(a::text) >= $1";
        auto before = co_await db.query_one(read, std::int32_t{1});
        if (!before) co_return std::unexpected(before.error());
        EXPECT_EQ(before->get<std::int32_t>("a"), 7);

        // The added x shows that the next read sees the converted row: 7 becomes "7x".
        auto altered = co_await db.run_script("ALTER TABLE q_shape ALTER COLUMN a TYPE text USING a::text || 'x'");
        if (!altered) co_return std::unexpected(altered.error());
        // The same text again, now with a different result type. PostgreSQL refuses to run a
        // prepared statement whose result type changed, and outside a transaction the caller must
        // not notice.
        auto after = co_await db.query_one(read, std::int32_t{1});
        EXPECT_TRUE(after) << (after ? "" : after.error().message);
        if (after) { EXPECT_EQ(after->get<std::string>("a"), "7x"); }

        // The second round returns to texts that the many others since may have pushed out, so
        // they must work when prepared again.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 1100; ++i) {
                // i is formatted into the text to make each statement distinct, while round
                // travels as a parameter so both rounds use the same texts. For i = 5 in round 1
                // the answer is 6.
                auto row = co_await db.query_one(fmt::format("-- $1 - n\nSELECT $1::int4 + {} AS n", i), std::int32_t{round});
                if (!row) co_return std::unexpected(row.error());
                // Stops at the first wrong answer instead of reporting up to 2200 of them.
                // ADD_FAILURE already fails the test, so returning true hides nothing.
                if (row->get<std::int32_t>("n") != i + round) {
                    ADD_FAILURE() << "statement " << i << " in round " << round;
                    co_return true;
                }
            }
        }
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
