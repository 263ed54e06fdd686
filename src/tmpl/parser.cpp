// Recursive-descent parser from tokens to the syntax tree. Operator precedence, loosest first:
// inline if, or, and, not, comparisons and `in`, + -, ~, * / // %, **, unary minus, then postfix
// (attribute, index, call) and filters/tests.

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "tmpl/ast.hpp"
#include "tmpl/lexer.hpp"

namespace tmpl {

namespace {

// Statements inside statements and expressions inside expressions, counted together. The parser descends
// once per level, so a deeper text would exhaust the thread's stack instead of failing as a syntax error.
constexpr int kMaxNesting = 200;

// Walks the token list with one cursor, i_, and one method per grammar rule. Each rule looks ahead
// with peek(), consumes with next(), and returns either an owned node or a syntax error that its
// callers pass up unchanged. Statements reach their bodies through parse_body and their values
// through the expression rules, which call one another from loosest to tightest. A Parser is good
// for one parse_all() call, because neither the cursor nor the target template is reset.
class Parser {
public:
    // Takes over the tokens but only refers to the template, so the template must outlive the
    // parser. The template's name has to be set beforehand, since err() copies it into each error.
    Parser(std::vector<Token> tokens, CompiledTemplate& tpl) : toks_(std::move(tokens)), tpl_(tpl) {}

    // The body is stored in the template only once it has parsed completely, but the block table
    // and has_extends are filled along the way. After a failure the template is therefore half
    // filled and must be dropped, as parse_template does.
    Result<void> parse_all() {
        auto body = parse_body({});
        if (!body) return std::unexpected(body.error());
        tpl_.body = std::move(*body);
        if (peek().type != TokenType::Eof) return err(peek().line, "unexpected end tag `" + end_word_ + "`");
        return {};
    }

private:
    std::vector<Token> toks_;
    std::size_t i_ = 0;
    CompiledTemplate& tpl_;
    // Nested bodies overwrite this. Statements that branch on it read it right after their own
    // parse_body call returns, before parsing another body.
    std::string end_word_;  // the keyword that ended the last body
    int block_depth_ = 0;
    // Above zero while the body of a macro or of a call block is being parsed; parse_block reads
    // it to refuse blocks there.
    int macro_depth_ = 0;
    // Shared by parse_body, parse_expr, parse_not and parse_unary. Every recursive path through
    // the grammar passes one of these four, so a new rule that calls itself without going through
    // them needs its own Nest.
    int nesting_ = 0;

    // One level of nesting for as long as it lives; `deeper()` says whether it passed the limit.
    class Nest {
    public:
        // Counts first and is tested afterwards, so level 200 is accepted and level 201 refused.
        // In `{{ ((x)) }}` the template body is level 1, the printed expression level 2 and the
        // two brackets levels 3 and 4, so 198 brackets still fit at the top of a template.
        explicit Nest(int& depth) : depth_(depth) { ++depth_; }
        // Runs on the error returns too, so the count goes back down whichever way a rule is left.
        ~Nest() { --depth_; }
        // A copy would decrement the counter a second time when destroyed.
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        bool deeper() const { return depth_ > kMaxNesting; }

    private:
        int& depth_;
    };
    std::unexpected<Error> too_deep() const { return err(peek().line, "the template is nested too deeply"); }

    // Looking past the end yields the last token again, so callers can look ahead without checking
    // bounds. The list must hold at least one token, because size() - 1 wraps around when it is
    // empty, and its last token must be Eof for the loop in parse_body to end.
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t k = std::min(i_ + ahead, toks_.size() - 1);
        return toks_[k];
    }
    // Stays on the last token instead of running off the end. The returned reference points into
    // toks_, which is not changed after construction, so it stays valid while the cursor moves on;
    // parse_math1 and parse_math2 rely on this when they read the operator after parsing its right
    // side.
    const Token& next() {
        const Token& t = toks_[i_];
        if (i_ + 1 < toks_.size()) ++i_;
        return t;
    }
    bool is_op(std::string_view op, std::size_t ahead = 0) const { return peek(ahead).type == TokenType::Op && peek(ahead).value == op; }
    bool is_name(std::string_view word, std::size_t ahead = 0) const {
        return peek(ahead).type == TokenType::Name && peek(ahead).value == word;
    }
    // Returns an unexpected value rather than a Result, so the same call can be returned from
    // rules with different result types.
    std::unexpected<Error> err(std::size_t line, std::string msg) const {
        Error e(ErrorKind::Syntax, std::move(msg));
        e.line = line;
        e.template_name = tpl_.name;
        return std::unexpected(std::move(e));
    }
    // Gives the wording used after "found" and "unexpected" in messages. Literal text is reported
    // as "text" and not quoted, since a Data token can hold a long stretch of the page.
    std::string describe(const Token& t) const {
        switch (t.type) {
            case TokenType::Eof: return "end of template";
            case TokenType::VarEnd: return "`}}`";
            case TokenType::BlockEnd: return "`%}`";
            case TokenType::Data: return "text";
            default: return "`" + t.value + "`";
        }
    }
    // On a mismatch the cursor stays where it is, so the message gives the line and text of the
    // offending token.
    Result<void> expect_op(std::string_view op) {
        if (!is_op(op)) return err(peek().line, fmt::format("expected `{}`, found {}", op, describe(peek())));
        next();
        return {};
    }
    // Any Name token passes, including words that are keywords elsewhere, because there is no list
    // of reserved words here. The name is returned as a copy.
    Result<std::string> expect_name() {
        if (peek().type != TokenType::Name) return err(peek().line, fmt::format("expected a name, found {}", describe(peek())));
        return next().value;
    }
    Result<void> expect_block_end() {
        if (peek().type != TokenType::BlockEnd) return err(peek().line, fmt::format("expected end of tag, found {}", describe(peek())));
        next();
        return {};
    }

    // Parses nodes until a {% word %} whose word is in `ends` (left unconsumed apart from "{%" and the word,
    // which is stored in end_word_), or until the end of the template when `ends` is empty.
    Result<Body> parse_body(const std::set<std::string, std::less<>>& ends) {
        Nest nest(nesting_);
        if (nest.deeper()) return too_deep();
        Body body;
        while (true) {
            const Token& t = peek();
            if (t.type == TokenType::Eof) {
                // The set is ordered, so the message names the alphabetically first of the
                // accepted end words.
                if (!ends.empty()) return err(t.line, fmt::format("unexpected end of template, expected `{}`", *ends.begin()));
                return body;
            }
            if (t.type == TokenType::Data) {
                auto n = std::make_unique<TextNode>();
                n->line = t.line;
                // The token is read through `t` before next() moves the cursor; the text is
                // copied, so the node does not depend on the token list.
                n->text = next().value;
                body.push_back(std::move(n));
                continue;
            }
            if (t.type == TokenType::VarBegin) {
                next();
                auto n = std::make_unique<PrintNode>();
                n->line = t.line;
                auto e = parse_expr();
                if (!e) return std::unexpected(e.error());
                n->expr = std::move(*e);
                // The doubled braces are fmt escapes: `}}}}` in the format string prints as `}}`.
                if (peek().type != TokenType::VarEnd) return err(peek().line, fmt::format("expected `}}}}`, found {}", describe(peek())));
                next();
                body.push_back(std::move(n));
                continue;
            }
            if (t.type == TokenType::BlockBegin) {
                // The word is examined before anything is consumed, because the same `{%` may end
                // this body or open a nested statement. An end word that does not belong to this
                // body, such as `endfor` inside an `if`, falls through to parse_statement and is
                // reported as an unknown statement.
                const Token& word = peek(1);
                if (word.type != TokenType::Name) return err(word.line, "expected a statement name");
                if (ends.count(word.value)) {
                    next();
                    // Written last, after all nested statements have finished, so the value the
                    // caller sees belongs to this body. For an `if` that contains a loop, the
                    // inner `endfor` has been replaced by `endif` by the time parse_if looks.
                    end_word_ = next().value;
                    return body;
                }
                next();
                auto n = parse_statement();
                if (!n) return std::unexpected(n.error());
                body.push_back(std::move(*n));
                continue;
            }
            return err(t.line, fmt::format("unexpected {}", describe(t)));
        }
    }

    // Expects the cursor on the keyword, with `{%` already consumed and the word known to be a
    // Name; parse_body ensures both. The handlers start just after the keyword and consume
    // everything through the closing `%}` of the whole statement.
    Result<NodePtr> parse_statement() {
        const Token& word = next();
        std::size_t line = word.line;
        const std::string& w = word.value;
        // Only a placeholder so that the chain below can assign to it. Each branch replaces it or
        // returns.
        Result<NodePtr> r = std::unexpected(Error());
        if (w == "if") r = parse_if(line);
        else if (w == "for") r = parse_for(line);
        else if (w == "set") r = parse_set(line);
        else if (w == "block") r = parse_block(line);
        else if (w == "extends") r = parse_extends(line);
        else if (w == "include") r = parse_include(line);
        else if (w == "import") r = parse_import(line);
        else if (w == "from") r = parse_from(line);
        else if (w == "macro") r = parse_macro(line);
        else if (w == "call") r = parse_call_block(line);
        else if (w == "with") r = parse_with(line);
        else return err(line, fmt::format("unknown statement `{}`", w));
        // Sets the line for every kind of statement in one place, so handlers need not do it. It
        // is the line of the keyword, even when the statement spans many lines.
        if (r && *r) (*r)->line = line;
        return r;
    }

    // One pass of the loop handles one condition and its body, for the `if` and for each `elif`.
    // `{% if a %}x{% elif b %}y{% else %}z{% endif %}` makes two passes, leaving two entries in
    // branches and z in else_body.
    Result<NodePtr> parse_if(std::size_t) {
        auto n = std::make_unique<IfNode>();
        while (true) {
            auto cond = parse_expr();
            if (!cond) return std::unexpected(cond.error());
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            auto body = parse_body({"elif", "else", "endif"});
            if (!body) return std::unexpected(body.error());
            n->branches.emplace_back(std::move(*cond), std::move(*body));
            // The cursor is just after the word `elif`, which is exactly where the first pass
            // began after `if`, so the loop can start again with the condition.
            if (end_word_ == "elif") continue;
            if (end_word_ == "else") {
                if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
                // Only `endif` ends this body, so a second `else` or a late `elif` is rejected as
                // an unknown statement.
                auto eb = parse_body({"endif"});
                if (!eb) return std::unexpected(eb.error());
                n->else_body = std::move(*eb);
            }
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            return n;
        }
    }

    // Targets are read as bare names rather than expressions, because the comparison rule would
    // take `k in items` as a membership test and swallow the `in`.
    Result<NodePtr> parse_for(std::size_t) {
        auto n = std::make_unique<ForNode>();
        do {
            auto name = expect_name();
            if (!name) return std::unexpected(name.error());
            n->targets.push_back(*name);
        } while (is_op(",") && (next(), true));
        if (!is_name("in")) return err(peek().line, fmt::format("expected `in`, found {}", describe(peek())));
        next();
        auto iter = parse_or();  // not a full expression: `if` after it filters the loop
        if (!iter) return std::unexpected(iter.error());
        n->iter = std::move(*iter);
        while (peek().type == TokenType::Op && peek().value == "|") {
            auto f = parse_filters(std::move(n->iter));
            if (!f) return std::unexpected(f.error());
            n->iter = std::move(*f);
        }
        // This `if` is still unread because parse_or, unlike parse_expr, does not handle inline
        // conditions. In `for x in items if x.ok` the iterable is `items` and the condition
        // `x.ok`, which may itself be a full expression.
        if (is_name("if")) {
            next();
            auto c = parse_expr();
            if (!c) return std::unexpected(c.error());
            n->condition = std::move(*c);
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        auto body = parse_body({"else", "endfor"});
        if (!body) return std::unexpected(body.error());
        n->body = std::move(*body);
        // An `else` here belongs to the loop. One that belongs to an `if` inside the loop has
        // already been consumed by parse_if.
        if (end_word_ == "else") {
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            auto eb = parse_body({"endfor"});
            if (!eb) return std::unexpected(eb.error());
            n->else_body = std::move(*eb);
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // Handles three forms that share a leading name: `set x` with a body up to `endset`, `set
    // ns.attr = value`, and `set a, b = values`. What follows the first name decides which it is.
    Result<NodePtr> parse_set(std::size_t line) {
        auto first = expect_name();
        if (!first) return std::unexpected(first.error());
        if (peek().type == TokenType::BlockEnd) {
            next();
            auto n = std::make_unique<SetBlockNode>();
            n->target = *first;
            auto body = parse_body({"endset"});
            if (!body) return std::unexpected(body.error());
            n->body = std::move(*body);
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            return n;
        }
        auto n = std::make_unique<SetNode>();
        n->targets.push_back(*first);
        if (is_op(".")) {
            next();
            auto attr = expect_name();
            if (!attr) return std::unexpected(attr.error());
            // In this form targets holds just the object's name and ns_attr the attribute, so a
            // non-empty ns_attr tells it apart from a plain assignment.
            n->ns_attr = *attr;
        } else {
            while (is_op(",")) {
                next();
                auto name = expect_name();
                if (!name) return std::unexpected(name.error());
                n->targets.push_back(*name);
            }
        }
        if (auto r = expect_op("="); !r) return std::unexpected(r.error());
        auto e = parse_tuple_or_expr();
        if (!e) return std::unexpected(e.error());
        n->expr = std::move(*e);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // Besides returning the node for its place in the tree, this enters it by name in the
    // template's block table.
    Result<NodePtr> parse_block(std::size_t line) {
        auto name = expect_name();
        if (!name) return std::unexpected(name.error());
        // The depth is also raised inside call blocks, so a block there is refused with the same
        // message.
        if (macro_depth_ > 0) return err(line, "a block cannot be defined inside a macro");
        if (tpl_.blocks.count(*name)) return err(line, fmt::format("block `{}` defined twice", *name));
        // The word is accepted, but the node keeps no record of it.
        if (is_name("scoped")) next();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        auto n = std::make_unique<BlockNode>();
        n->name = *name;
        ++block_depth_;
        auto body = parse_body({"endblock"});
        --block_depth_;
        if (!body) return std::unexpected(body.error());
        n->body = std::move(*body);
        // parse_body stopped right after the word `endblock`, so a Name here is the optional
        // repeated block name, and it has to match the opening one.
        if (peek().type == TokenType::Name) {
            if (peek().value != *name) return err(peek().line, fmt::format("`endblock {}` closes block `{}`", peek().value, *name));
            next();
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        // The table holds a plain pointer and the tree owns the node. Moving the unique_ptr into
        // the enclosing body leaves the node at the same address, so the pointer holds as long as
        // the tree keeps that node.
        tpl_.blocks.emplace(*name, n.get());
        return n;
    }

    // The flag lives in the template, so a second `extends` is refused wherever it stands, even in
    // another branch of an `if`. The parent is a full expression and may be computed rather than
    // written as a string.
    Result<NodePtr> parse_extends(std::size_t line) {
        if (tpl_.has_extends) return err(line, "a template can extend only one template");
        tpl_.has_extends = true;
        auto n = std::make_unique<ExtendsNode>();
        auto e = parse_expr();
        if (!e) return std::unexpected(e.error());
        n->name = std::move(*e);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // `with context` / `without context` are accepted for familiarity; includes always see the context and
    // imports never do.
    void skip_context_clause() {
        // Both words are needed before either is consumed; a lone `with` is left for the caller to
        // report.
        if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
            next();
            next();
        }
    }

    Result<NodePtr> parse_include(std::size_t) {
        auto n = std::make_unique<IncludeNode>();
        auto e = parse_expr();
        if (!e) return std::unexpected(e.error());
        n->name = std::move(*e);
        // The name expression stops by itself before `ignore`, because two names in a row are not
        // joined by any operator. The order is fixed: `ignore missing` comes before the context
        // clause, and the reverse fails at the end of the tag.
        if (is_name("ignore") && is_name("missing", 1)) {
            next();
            next();
            n->ignore_missing = true;
        }
        skip_context_clause();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    Result<NodePtr> parse_import(std::size_t) {
        auto n = std::make_unique<ImportNode>();
        // Takes a single name, literal or bracketed expression, without operators, attributes or
        // filters. A computed name needs brackets, as in `import ("a" ~ b) as m`; without them the
        // `~` is reported where `as` was expected.
        auto e = parse_primary();
        if (!e) return std::unexpected(e.error());
        n->name = std::move(*e);
        if (!is_name("as")) return err(peek().line, fmt::format("expected `as`, found {}", describe(peek())));
        next();
        auto alias = expect_name();
        if (!alias) return std::unexpected(alias.error());
        n->alias = *alias;
        skip_context_clause();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    Result<NodePtr> parse_from(std::size_t) {
        auto n = std::make_unique<FromImportNode>();
        auto e = parse_primary();
        if (!e) return std::unexpected(e.error());
        n->name = std::move(*e);
        if (!is_name("import")) return err(peek().line, fmt::format("expected `import`, found {}", describe(peek())));
        next();
        while (true) {
            // Lets a trailing comma stand before the clause, as in `import a, with context`. Both
            // words are checked, so a macro that is itself called `with` can still be imported.
            if ((is_name("with") || is_name("without")) && is_name("context", 1)) break;
            auto name = expect_name();
            if (!name) return std::unexpected(name.error());
            std::string alias = *name;
            if (is_name("as")) {
                next();
                auto a = expect_name();
                if (!a) return std::unexpected(a.error());
                alias = *a;
            }
            // Pairs the imported name with the local one. `import a, b as c` gives (a, a) and (b,
            // c), so users of the node never meet an empty alias.
            n->names.emplace_back(*name, alias);
            if (!is_op(",")) break;
            next();
        }
        skip_context_clause();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // Shared by macros and call blocks. A null expression in a pair means the parameter has no
    // default. A trailing comma is accepted, because the loop checks for `)` before asking for
    // another name.
    Result<std::vector<std::pair<std::string, ExprPtr>>> parse_params() {
        std::vector<std::pair<std::string, ExprPtr>> params;
        if (auto r = expect_op("("); !r) return std::unexpected(r.error());
        while (!is_op(")")) {
            auto name = expect_name();
            if (!name) return std::unexpected(name.error());
            ExprPtr dflt;
            if (is_op("=")) {
                next();
                auto e = parse_expr();
                if (!e) return std::unexpected(e.error());
                dflt = std::move(*e);
            }
            params.emplace_back(*name, std::move(dflt));
            if (!is_op(",")) break;
            next();
        }
        if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
        return params;
    }

    Result<NodePtr> parse_macro(std::size_t) {
        auto n = std::make_unique<MacroNode>();
        auto name = expect_name();
        if (!name) return std::unexpected(name.error());
        n->name = *name;
        auto params = parse_params();
        if (!params) return std::unexpected(params.error());
        n->params = std::move(*params);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        // Raised for the body alone, so that parse_block can refuse blocks anywhere within it,
        // however deeply nested.
        ++macro_depth_;
        auto body = parse_body({"endmacro"});
        --macro_depth_;
        if (!body) return std::unexpected(body.error());
        n->body = std::move(*body);
        // Skips the macro's name if it is repeated after `endmacro`. Any other word is left in
        // place and makes expect_block_end() fail.
        if (is_name(n->name)) next();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    Result<NodePtr> parse_call_block(std::size_t line) {
        auto n = std::make_unique<CallBlockNode>();
        // A bracket directly after `call` is read as the parameters the body receives, not as part
        // of the expression. In `{% call(item) list(items) %}`, `item` becomes a caller parameter
        // and `list(items)` the call.
        if (is_op("(")) {
            auto params = parse_params();
            if (!params) return std::unexpected(params.error());
            n->caller_params = std::move(*params);
        }
        auto e = parse_expr();
        if (!e) return std::unexpected(e.error());
        // The outermost node must be the call itself. `f(x)|upper` parses as a filter around a
        // call and is refused.
        auto* call = dynamic_cast<CallExpr*>(e->get());
        if (!call) return err(line, "`call` needs a macro call");
        // Hands the same object from the general pointer to the typed one. The release must come
        // before `e` is destroyed, or the node would have two owners. Until the type check has
        // passed, `e` keeps ownership so that the error return frees it.
        e->release();
        n->call.reset(call);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        // A call body is treated like a macro body here, so blocks cannot be defined in it either.
        ++macro_depth_;
        auto body = parse_body({"endcall"});
        --macro_depth_;
        if (!body) return std::unexpected(body.error());
        n->body = std::move(*body);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // Assignments are optional: `{% with %}` goes straight to its body. They are kept in source
    // order.
    Result<NodePtr> parse_with(std::size_t) {
        auto n = std::make_unique<WithNode>();
        while (peek().type != TokenType::BlockEnd) {
            auto name = expect_name();
            if (!name) return std::unexpected(name.error());
            if (auto r = expect_op("="); !r) return std::unexpected(r.error());
            auto e = parse_expr();
            if (!e) return std::unexpected(e.error());
            n->assignments.emplace_back(*name, std::move(*e));
            if (!is_op(",")) break;
            next();
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        auto body = parse_body({"endwith"});
        if (!body) return std::unexpected(body.error());
        n->body = std::move(*body);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return n;
    }

    // ---- expressions

    template <class T>
    std::unique_ptr<T> make(std::size_t line) {
        auto p = std::make_unique<T>();
        p->line = line;
        return p;
    }

    // `a, b` without brackets (in `set`) makes a list.
    Result<ExprPtr> parse_tuple_or_expr() {
        std::size_t line = peek().line;
        auto first = parse_expr();
        if (!first || !is_op(",")) return first;
        auto list = make<ListExpr>(line);
        list->items.push_back(std::move(*first));
        while (is_op(",")) {
            next();
            auto e = parse_expr();
            if (!e) return e;
            list->items.push_back(std::move(*e));
        }
        return ExprPtr(std::move(list));
    }

    // Entry point for a full expression, including inline `if`. The value comes before its
    // condition, so `a if b else c` first parses `a` and then wraps it.
    Result<ExprPtr> parse_expr() {
        Nest nest(nesting_);
        if (nest.deeper()) return too_deep();
        std::size_t line = peek().line;
        auto e = parse_or();
        if (!e) return e;
        if (is_name("if")) {
            next();
            // Uses parse_or so that a further `if` is not absorbed into the condition.
            auto cond = parse_or();
            if (!cond) return cond;
            auto n = make<CondExpr>(line);
            n->cond = std::move(*cond);
            n->then_expr = std::move(*e);
            if (is_name("else")) {
                next();
                // Recursing here groups chains to the right: `a if b else c if d else e` becomes
                // `a if b else (c if d else e)`. Without an `else`, else_expr stays null.
                auto other = parse_expr();
                if (!other) return other;
                n->else_expr = std::move(*other);
            }
            return ExprPtr(std::move(n));
        }
        return e;
    }

    // Callers pass the operator's line, so in an expression spread over several lines the node
    // points at its operator rather than at its first operand.
    Result<ExprPtr> binary(std::string op, ExprPtr lhs, ExprPtr rhs, std::size_t line) {
        auto n = make<BinaryExpr>(line);
        n->op = std::move(op);
        n->lhs = std::move(lhs);
        n->rhs = std::move(rhs);
        return ExprPtr(std::move(n));
    }

    // The binary rules from here to parse_pow share one shape: parse an operand of the next
    // tighter rule, then fold further operands into the left side. `a or b or c` becomes `(a or b)
    // or c`. A failed left side ends the loop and is returned as the error.
    Result<ExprPtr> parse_or() {
        auto lhs = parse_and();
        while (lhs && is_name("or")) {
            std::size_t line = next().line;
            auto rhs = parse_and();
            if (!rhs) return rhs;
            lhs = binary("or", std::move(*lhs), std::move(*rhs), line);
        }
        return lhs;
    }

    Result<ExprPtr> parse_and() {
        auto lhs = parse_not();
        while (lhs && is_name("and")) {
            std::size_t line = next().line;
            auto rhs = parse_not();
            if (!rhs) return rhs;
            lhs = binary("and", std::move(*lhs), std::move(*rhs), line);
        }
        return lhs;
    }

    // Its operand takes in a whole comparison, so `not a == b` means `not (a == b)`.
    Result<ExprPtr> parse_not() {
        if (is_name("not")) {
            // `not not not x` recurses here without passing through parse_expr, so each `not` has
            // to count as a level of its own.
            Nest nest(nesting_);
            if (nest.deeper()) return too_deep();
            std::size_t line = next().line;
            auto operand = parse_not();
            if (!operand) return operand;
            auto n = make<UnaryExpr>(line);
            n->op = "not";
            n->operand = std::move(*operand);
            return ExprPtr(std::move(n));
        }
        return parse_compare();
    }

    // Comparisons fold to the left like the other operators, so `a < b < c` is built as `(a < b) <
    // c`.
    Result<ExprPtr> parse_compare() {
        auto lhs = parse_math1();
        while (lhs) {
            std::string op;
            std::size_t line = peek().line;
            if (peek().type == TokenType::Op && (peek().value == "==" || peek().value == "!=" || peek().value == "<" ||
                                                 peek().value == ">" || peek().value == "<=" || peek().value == ">=")) {
                op = next().value;
            } else if (is_name("in")) {
                next();
                op = "in";
            } else if (is_name("not") && is_name("in", 1)) {
                next();
                next();
                op = "not in";
            } else {
                break;
            }
            auto rhs = parse_math1();
            if (!rhs) return rhs;
            lhs = binary(op, std::move(*lhs), std::move(*rhs), line);
        }
        return lhs;
    }

    // The left fold matters for subtraction: `9 - 3 - 2` becomes `(9 - 3) - 2`, which is 4 and not
    // 8.
    Result<ExprPtr> parse_math1() {
        auto lhs = parse_concat();
        while (lhs && (is_op("+") || is_op("-"))) {
            const Token& t = next();
            auto rhs = parse_concat();
            if (!rhs) return rhs;
            lhs = binary(t.value, std::move(*lhs), std::move(*rhs), t.line);
        }
        return lhs;
    }

    // Because this sits below + and -, `a ~ b + c` groups as `(a ~ b) + c`.
    Result<ExprPtr> parse_concat() {
        auto lhs = parse_math2();
        while (lhs && is_op("~")) {
            std::size_t line = next().line;
            auto rhs = parse_math2();
            if (!rhs) return rhs;
            lhs = binary("~", std::move(*lhs), std::move(*rhs), line);
        }
        return lhs;
    }

    Result<ExprPtr> parse_math2() {
        auto lhs = parse_pow();
        while (lhs && (is_op("*") || is_op("/") || is_op("//") || is_op("%"))) {
            const Token& t = next();
            auto rhs = parse_pow();
            if (!rhs) return rhs;
            lhs = binary(t.value, std::move(*lhs), std::move(*rhs), t.line);
        }
        return lhs;
    }

    // Groups to the left like its neighbours, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`. Both sides are
    // signed operands, which makes `-2 ** 2` mean `(-2) ** 2` and allows `2 ** -1`.
    Result<ExprPtr> parse_pow() {
        auto lhs = parse_unary();
        while (lhs && is_op("**")) {
            std::size_t line = next().line;
            auto rhs = parse_unary();
            if (!rhs) return rhs;
            lhs = binary("**", std::move(*lhs), std::move(*rhs), line);
        }
        return lhs;
    }

    // Filters bind looser than a sign: `-3|abs` is abs(-3).
    Result<ExprPtr> parse_unary(bool with_filters = true) {
        Result<ExprPtr> e = std::unexpected(Error());
        if (is_op("-") || is_op("+")) {
            // A run of signs such as `- - -x` recurses directly into this method, so every sign
            // has to be counted.
            Nest nest(nesting_);
            if (nest.deeper()) return too_deep();
            const Token& t = next();
            auto operand = parse_unary(false);
            if (!operand) return operand;
            auto n = make<UnaryExpr>(t.line);
            n->op = t.value;
            n->operand = std::move(*operand);
            e = ExprPtr(std::move(n));
        } else {
            e = parse_primary();
            if (!e) return e;
            e = parse_postfix(std::move(*e));
            if (!e) return e;
        }
        if (!with_filters) return e;
        return parse_filters(std::move(*e));
    }

    // Wraps `base` once for each filter or test found, innermost first: `x|a|b` applies `b` to the
    // result of `a`. Since this runs per operand, `1 + x|f` filters `x` and not the sum.
    Result<ExprPtr> parse_filters(ExprPtr base) {
        while (true) {
            if (is_op("|")) {
                std::size_t line = next().line;
                auto name = expect_name();
                if (!name) return std::unexpected(name.error());
                auto f = make<FilterExpr>(line);
                f->base = std::move(base);
                f->name = *name;
                // A bracket right after the filter name holds the filter's arguments. It must be
                // taken before parse_postfix, which would read it as a call on the filtered value.
                if (is_op("(")) {
                    auto a = parse_call_args();
                    if (!a) return std::unexpected(a.error());
                    f->args = std::move(*a);
                }
                base = std::move(f);
                // Lets an attribute, index or call apply to the filtered value, so
                // `items|first.name` reads `name` from what `first` returned.
                auto p = parse_postfix(std::move(base));
                if (!p) return p;
                base = std::move(*p);
            } else if (is_name("is")) {
                std::size_t line = next().line;
                auto t = make<TestExpr>(line);
                if (is_name("not")) {
                    next();
                    t->negated = true;
                }
                // `none`, `true`, `false` and `in` are keywords elsewhere but names of tests here.
                if (peek().type != TokenType::Name)
                    return err(peek().line, fmt::format("expected a test name, found {}", describe(peek())));
                t->name = next().value;
                t->base = std::move(base);
                if (is_op("(")) {
                    auto a = parse_call_args();
                    if (!a) return std::unexpected(a.error());
                    t->args = std::move(*a);
                } else if (starts_test_argument()) {
                    auto arg = parse_primary();
                    if (!arg) return arg;
                    auto p = parse_postfix(std::move(*arg));
                    if (!p) return p;
                    t->args.positional.push_back(std::move(*p));
                }
                base = std::move(t);
            } else {
                return base;
            }
        }
    }

    // Decides whether the token after a test name is that test's argument. An opening round
    // bracket is absent because parse_filters handles it first.
    bool starts_test_argument() const {
        const Token& t = peek();
        if (t.type == TokenType::String || t.type == TokenType::Int || t.type == TokenType::Float) return true;
        if (t.type == TokenType::Op) return t.value == "[" || t.value == "{";
        if (t.type == TokenType::Name) {
            // These words continue the surrounding expression, so in `x is defined and y` the test
            // has no argument. Without the list, `and` would be taken as a variable name and
            // passed to `defined`.
            static const std::set<std::string, std::less<>> stop = {"and", "or", "if", "else", "is", "in", "not"};
            return !stop.count(t.value);
        }
        return false;
    }

    // Starts on the opening bracket, consumes through the closing one, and accepts a trailing
    // comma.
    Result<CallArgs> parse_call_args() {
        CallArgs args;
        if (auto r = expect_op("("); !r) return std::unexpected(r.error());
        while (!is_op(")")) {
            // Two tokens of lookahead separate `f(a=1)`, a keyword argument, from `f(a)`, where
            // the same name begins a positional expression.
            if (peek().type == TokenType::Name && is_op("=", 1)) {
                std::string name = next().value;
                next();
                auto e = parse_expr();
                if (!e) return std::unexpected(e.error());
                args.keywords.emplace_back(std::move(name), std::move(*e));
            } else {
                if (!args.keywords.empty()) return err(peek().line, "a positional argument cannot follow keyword arguments");
                auto e = parse_expr();
                if (!e) return std::unexpected(e.error());
                args.positional.push_back(std::move(*e));
            }
            if (!is_op(",")) break;
            next();
        }
        if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
        return args;
    }

    // Applies attributes, indexes, slices and calls from left to right, each wrapping the result
    // so far: `a.b[0](x)` is a call of item 0 of attribute b of a.
    Result<ExprPtr> parse_postfix(ExprPtr base) {
        while (true) {
            if (is_op(".")) {
                std::size_t line = next().line;
                const Token& t = peek();
                // A number after the dot is an index, so `row.0` builds the same kind of node as
                // `row[0]`.
                if (t.type == TokenType::Int) {
                    next();
                    auto n = make<ItemExpr>(line);
                    n->object = std::move(base);
                    auto lit = make<LiteralExpr>(line);
                    std::int64_t idx = 0;
                    std::from_chars(t.value.data(), t.value.data() + t.value.size(), idx);
                    lit->value = Value(idx);
                    n->index = std::move(lit);
                    base = std::move(n);
                    continue;
                }
                auto name = expect_name();
                if (!name) return std::unexpected(name.error());
                auto n = make<AttrExpr>(line);
                n->object = std::move(base);
                n->name = *name;
                base = std::move(n);
            } else if (is_op("[")) {
                std::size_t line = next().line;
                // Parts left out of a slice stay null. For `a[::2]`, start is skipped at the first
                // colon, stop at the second, and step becomes 2.
                ExprPtr start, stop, step;
                bool slice = false;
                if (!is_op(":")) {
                    auto e = parse_expr();
                    if (!e) return e;
                    start = std::move(*e);
                }
                if (is_op(":")) {
                    slice = true;
                    next();
                    if (!is_op("]") && !is_op(":")) {
                        auto e = parse_expr();
                        if (!e) return e;
                        stop = std::move(*e);
                    }
                    if (is_op(":")) {
                        next();
                        if (!is_op("]")) {
                            auto e = parse_expr();
                            if (!e) return e;
                            step = std::move(*e);
                        }
                    }
                }
                if (auto r = expect_op("]"); !r) return std::unexpected(r.error());
                if (slice) {
                    auto n = make<SliceExpr>(line);
                    n->object = std::move(base);
                    n->start = std::move(start);
                    n->stop = std::move(stop);
                    n->step = std::move(step);
                    base = std::move(n);
                } else {
                    auto n = make<ItemExpr>(line);
                    n->object = std::move(base);
                    // start cannot be null here: without a colon the first branch has run and
                    // parsed an expression, and an empty `a[]` has already failed in it.
                    n->index = std::move(start);
                    base = std::move(n);
                }
            } else if (is_op("(")) {
                // The bracket is only peeked at, because parse_call_args expects to consume it.
                std::size_t line = peek().line;
                auto a = parse_call_args();
                if (!a) return std::unexpected(a.error());
                auto n = make<CallExpr>(line);
                n->callee = std::move(base);
                n->args = std::move(*a);
                base = std::move(n);
            } else {
                return base;
            }
        }
    }

    // Parses one operand without any operator or postfix. A token that cannot begin an operand is
    // left unread and reported at the end.
    Result<ExprPtr> parse_primary() {
        const Token& t = peek();
        std::size_t line = t.line;
        switch (t.type) {
            case TokenType::Name: {
                next();
                // Set up for the constants, which are accepted in lower case and capitalised; for
                // any other word it is discarded and a NameExpr is returned.
                auto lit = make<LiteralExpr>(line);
                if (t.value == "true" || t.value == "True") lit->value = Value(true);
                else if (t.value == "false" || t.value == "False") lit->value = Value(false);
                else if (t.value == "none" || t.value == "None") lit->value = Value::none();
                else {
                    auto n = make<NameExpr>(line);
                    n->name = t.value;
                    return ExprPtr(std::move(n));
                }
                return ExprPtr(std::move(lit));
            }
            case TokenType::String: {
                auto lit = make<LiteralExpr>(line);
                std::string s = next().value;
                while (peek().type == TokenType::String) s += next().value;  // adjacent literals join
                lit->value = Value(std::move(s));
                return ExprPtr(std::move(lit));
            }
            case TokenType::Int: {
                auto lit = make<LiteralExpr>(line);
                const std::string& s = next().value;
                // Literals carry no sign, as a minus is a separate UnaryExpr, so the full unsigned
                // 64-bit range up to 18446744073709551615 is accepted. Anything larger makes
                // from_chars report an error instead of wrapping.
                std::uint64_t u = 0;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
                if (ec != std::errc()) return err(line, fmt::format("integer literal `{}` is too large", s));
                // The cast fixes the argument type for Value, because uint64_t is a different
                // built-in type on different platforms.
                lit->value = Value(static_cast<unsigned long long>(u));
                return ExprPtr(std::move(lit));
            }
            case TokenType::Float: {
                auto lit = make<LiteralExpr>(line);
                lit->value = Value(std::strtod(next().value.c_str(), nullptr));
                return ExprPtr(std::move(lit));
            }
            case TokenType::Op: {
                // Brackets serve for grouping and for lists: `()` is an empty list, `(a)` is just
                // `a`, `(a,)` is a list of one and `(a, b)` a list of two. The comma makes the
                // list, not the bracket.
                if (t.value == "(") {
                    next();
                    if (is_op(")")) {
                        next();
                        auto l = make<ListExpr>(line);
                        return ExprPtr(std::move(l));
                    }
                    auto e = parse_expr();
                    if (!e) return e;
                    if (is_op(",")) {
                        auto l = make<ListExpr>(line);
                        l->items.push_back(std::move(*e));
                        while (is_op(",")) {
                            next();
                            // Stops after a trailing comma, which is what makes `(a,)` valid.
                            if (is_op(")")) break;
                            auto item = parse_expr();
                            if (!item) return item;
                            l->items.push_back(std::move(*item));
                        }
                        e = ExprPtr(std::move(l));
                    }
                    if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
                    return e;
                }
                if (t.value == "[") {
                    next();
                    auto l = make<ListExpr>(line);
                    while (!is_op("]")) {
                        auto item = parse_expr();
                        if (!item) return item;
                        l->items.push_back(std::move(*item));
                        if (!is_op(",")) break;
                        next();
                    }
                    if (auto r = expect_op("]"); !r) return std::unexpected(r.error());
                    return ExprPtr(std::move(l));
                }
                // Keys are full expressions, so in `{a: 1}` the key is the variable `a`, not the
                // text "a". Entries keep their source order, and repeated keys are not merged
                // here.
                if (t.value == "{") {
                    next();
                    auto m = make<MapExpr>(line);
                    while (!is_op("}")) {
                        auto k = parse_expr();
                        if (!k) return k;
                        if (auto r = expect_op(":"); !r) return std::unexpected(r.error());
                        auto v = parse_expr();
                        if (!v) return v;
                        m->entries.emplace_back(std::move(*k), std::move(*v));
                        if (!is_op(",")) break;
                        next();
                    }
                    if (auto r = expect_op("}"); !r) return std::unexpected(r.error());
                    return ExprPtr(std::move(m));
                }
                break;
            }
            default: break;
        }
        return err(line, fmt::format("unexpected {}", describe(t)));
    }
};

}  // namespace

// The template is created first so that its name is in place for error messages. On either kind of
// failure only the error is returned, and the partly filled template is freed with its last
// shared_ptr.
Result<std::shared_ptr<CompiledTemplate>> parse_template(std::string name, std::string_view source, bool autoescape) {
    auto tpl = std::make_shared<CompiledTemplate>();
    tpl->name = std::move(name);
    tpl->autoescape = autoescape;
    auto tokens = tokenize(source);
    if (!tokens) {
        Error e = tokens.error();
        // tokenize() receives only the source text, so the template's name is added to its errors
        // here; parser errors already carry it from err().
        e.template_name = tpl->name;
        return std::unexpected(std::move(e));
    }
    Parser p(std::move(*tokens), *tpl);
    if (auto r = p.parse_all(); !r) return std::unexpected(r.error());
    return tpl;
}

}  // namespace tmpl
