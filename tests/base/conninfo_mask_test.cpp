/*
 * Checks that passwords are replaced by **** in connection strings and in the messages that quote
 * them. Both tests are tables of input and exact output, so they also pin that the text around a
 * password keeps its spelling, spacing and order. mask takes a connection string alone, as a URL
 * or as key=value pairs. mask_in takes a message together with the connection string it concerns,
 * and uses the string to know what to hide in the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/conninfo_mask.hpp"

namespace {

// The mask has the same four stars whatever the password's length, so the output does not tell how
// long it was, and an empty "password=" gets them too.
TEST(ConninfoMask, EveryPasswordFormIsHidden) {
    struct Case {
        std::string conninfo, masked;
    };
    // In a malformed URL the password runs to the "@" before the host, past any "@", "/" or "?"
    // inside it: "u:se@kret@h" becomes "u:****@h", leaving no "kret" behind. An "@" in the query,
    // as in application_name=a@b, must not stretch it that far. Query keys are compared decoded
    // and without regard to case, so "pass%77ord" counts as password yet is printed as written. A
    // nested dbname value is masked in place when it is plain, but blanked whole when it holds
    // escapes or percent-encoding.
    const Case cases[] = {
        // URLs: the user information, the query in any place and spelling, percent-encoded text.
        {"postgres://u:sekret@h:5432/db", "postgres://u:****@h:5432/db"},
        {"postgresql://u:se%40kret@h/db", "postgresql://u:****@h/db"},
        {"postgres://u@h/db?password=sekret", "postgres://u@h/db?password=****"},
        {"postgres://u@h/db?sslmode=disable&password=sekret&connect_timeout=3",
         "postgres://u@h/db?sslmode=disable&password=****&connect_timeout=3"},
        {"postgres://u:one@h/db?password=two&PassWord=three", "postgres://u:****@h/db?password=****&PassWord=****"},
        {"postgres://u@h/db?pass%77ord=sekret", "postgres://u@h/db?pass%77ord=****"},
        {"postgres://u@h1:5432,h2:5433/db?password=sekret", "postgres://u@h1:5432,h2:5433/db?password=****"},
        // Malformed URLs still hide what reads as a password, leaning toward hiding more.
        {"postgres://u:sekret@[bad", "postgres://u:****@[bad"},
        {"postgres://u:se@kret@h/db", "postgres://u:****@h/db"},
        {"postgres://u:se/kret@h/db", "postgres://u:****@h/db"},
        {"postgres://u:se?kret@h/db?x=1", "postgres://u:****@h/db?x=1"},
        {"postgres://u:se%zzkret@h/db", "postgres://u:****@h/db"},
        {"postgres://u@h/db?password", "postgres://u@h/db?password"},
        {"postgres://u@h/db?application_name=a@b&password=sekret", "postgres://u@h/db?application_name=a@b&password=****"},
        // Nothing to hide.
        {"postgres://u@h/db", "postgres://u@h/db"},
        {"postgres://h/db?user=u", "postgres://h/db?user=u"},
        {"", ""},
        // key=value strings: bare and quoted values, spaces around "=", escapes, a missing "=".
        {"host=h password=sekret dbname=db", "host=h password=**** dbname=db"},
        {"host=h password='se kret' dbname=db", "host=h password=**** dbname=db"},
        {"host=h password = 'se\\'kret' port=1", "host=h password = **** port=1"},
        {"password=se\\ kret host=h", "password=**** host=h"},
        {"host=h PASSWORD=sekret", "host=h PASSWORD=****"},
        {"host=h password='sekret", "host=h password=****"},
        {"host=h password sekret", "host=h password ****"},
        {"host=h password=", "host=h password=****"},
        // A connection string as the value of dbname is masked too.
        {"dbname=postgres://u:sekret@h/db port=1", "dbname=postgres://u:****@h/db port=1"},
        {"dbname='host=h password=sekret'", "dbname='host=h password=****'"},
        {"dbname='host=h password=\\'se kret\\''", "dbname='****'"},
        {"postgres://u@h/?dbname=host%3Dh%20password%3Dsekret", "postgres://u@h/?dbname=****"},
    };
    // The key is the input, so a failing row prints the full unmasked string; the passwords in the
    // table are made up for that reason alone to be readable.
    for (const auto& c : cases) EXPECT_EQ(base::conninfo::mask(c.conninfo), c.masked) << c.conninfo;
}

TEST(ConninfoMask, MessagesHideTheStringAndThePiecesTheyQuote) {
    struct Case {
        std::string message, conninfo, masked;
    };
    // A message may quote the whole string, the password as written, or the password decoded:
    // "se%40kret" in the URL must also be found as "se@kret". Raw literals keep the double quotes
    // in the messages as they are, which matters because quoting decides whether a two-letter
    // password is hidden.
    const Case cases[] = {
        {R"(missing "]" in IPv6 host address in URI: "postgres://u:sekret@[bad")", "postgres://u:sekret@[bad",
         R"(missing "]" in IPv6 host address in URI: "postgres://u:****@[bad")"},
        {R"(invalid percent-encoded token: "se%zzkret")", "postgres://u:se%zzkret@h/db", R"(invalid percent-encoded token: "****")"},
        {R"(invalid percent-encoded token: "ab%z")", "postgres://u:ab%z@h/db", R"(invalid percent-encoded token: "****")"},
        {"password sekret refused", "host=h password=sekret", "password **** refused"},
        {"se@kret as decoded", "postgres://u:se%40kret@h/db", "**** as decoded"},
        // A short password is hidden only where the message quotes it: elsewhere it would blank other words.
        {R"(at "pw" in connection to h)", "host=h password=pw", R"(at "****" in connection to h)"},
        {"no word of it here", "postgres://u@h/db", "no word of it here"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::conninfo::mask_in(c.message, c.conninfo), c.masked) << c.message;
}

}  // namespace
