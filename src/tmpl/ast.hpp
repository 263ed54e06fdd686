/*
 * Defines the nodes a template is parsed into: expressions that evaluate to a value, and
 * statements that append to an output string. Both work on the Ctx handed down by the caller and
 * return a Result, so an error can travel up through the tree. Parents own their children through
 * unique_ptr, and the blocks map of CompiledTemplate only points into that tree. Since eval and
 * render are const, whatever changes during a render belongs in Ctx or the output, not in a node.
 */
#pragma once
// The syntax tree of a compiled template. Nodes are immutable after parsing and shared by every render.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tmpl/value.hpp"

namespace tmpl {

class Frame;
struct Ctx;

struct Expr {
    std::size_t line = 0;
    virtual ~Expr() = default;
    virtual Result<Value> eval(Ctx& ctx) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
    std::size_t line = 0;
    virtual ~Node() = default;
    virtual Result<void> render(Ctx& ctx, std::string& out) const = 0;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// Used by calls, filters and tests alike. For filters and tests the value on the left is kept
// apart in `base`, so `positional` holds only what stands in the parentheses.
struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
};

// ---- expressions
struct LiteralExpr : Expr {
    Value value;
    // Hands out a copy, because the literal itself stays in the tree for the next evaluation.
    Result<Value> eval(Ctx&) const override { return value; }
};
struct NameExpr : Expr {
    std::string name;
    Result<Value> eval(Ctx& ctx) const override;
};
struct ListExpr : Expr {
    std::vector<ExprPtr> items;
    Result<Value> eval(Ctx& ctx) const override;
};
struct MapExpr : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> entries;
    Result<Value> eval(Ctx& ctx) const override;
};
struct AttrExpr : Expr {
    ExprPtr object;
    std::string name;
    Result<Value> eval(Ctx& ctx) const override;
};
struct ItemExpr : Expr {
    ExprPtr object;
    ExprPtr index;
    Result<Value> eval(Ctx& ctx) const override;
};
struct SliceExpr : Expr {
    ExprPtr object;
    ExprPtr start, stop, step;  // each may be null
    Result<Value> eval(Ctx& ctx) const override;
};
struct CallExpr : Expr {
    ExprPtr callee;
    CallArgs args;
    Result<Value> eval(Ctx& ctx) const override;
};
struct FilterExpr : Expr {
    ExprPtr base;
    std::string name;
    CallArgs args;
    Result<Value> eval(Ctx& ctx) const override;
};
struct TestExpr : Expr {
    ExprPtr base;
    std::string name;
    CallArgs args;
    bool negated = false;
    Result<Value> eval(Ctx& ctx) const override;
};
struct UnaryExpr : Expr {
    std::string op;  // "not", "-", "+"
    ExprPtr operand;
    Result<Value> eval(Ctx& ctx) const override;
};
struct BinaryExpr : Expr {
    std::string op;  // arithmetic, comparison, "in", "not in", "~", "and", "or"
    ExprPtr lhs, rhs;
    Result<Value> eval(Ctx& ctx) const override;
};
struct CondExpr : Expr {
    ExprPtr cond, then_expr, else_expr;  // else may be null (undefined)
    Result<Value> eval(Ctx& ctx) const override;
};

// ---- statements
struct TextNode : Node {
    std::string text;
    Result<void> render(Ctx&, std::string& out) const override {
        out += text;
        return {};
    }
};
struct PrintNode : Node {
    ExprPtr expr;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
// The conditions with their bodies in source order, `if` first and then each `elif`. An empty
// else_body renders nothing, so a missing `else` needs no flag.
struct IfNode : Node {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body else_body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct ForNode : Node {
    std::vector<std::string> targets;
    ExprPtr iter;
    ExprPtr condition;  // may be null
    Body body, else_body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct SetNode : Node {
    std::vector<std::string> targets;  // one name, or several for unpacking
    std::string ns_attr;               // `set ns.attr = ...` when not empty (targets holds ns)
    ExprPtr expr;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct SetBlockNode : Node {
    std::string target;
    Body body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
// CompiledTemplate finds these nodes by raw pointer. They sit behind a NodePtr, so moving the
// surrounding Body does not change their address.
struct BlockNode : Node {
    std::string name;
    Body body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct ExtendsNode : Node {
    // An expression rather than a fixed string, so the name can depend on the values of the
    // render.
    ExprPtr name;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct IncludeNode : Node {
    ExprPtr name;
    bool ignore_missing = false;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct ImportNode : Node {
    ExprPtr name;
    std::string alias;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct FromImportNode : Node {
    ExprPtr name;
    std::vector<std::pair<std::string, std::string>> names;  // (exported name, local alias)
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct MacroNode : Node {
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
    Body body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct CallBlockNode : Node {
    // Typed as CallExpr and not ExprPtr, so only a call can be stored here and its callee and
    // arguments can be reached without a cast.
    std::unique_ptr<CallExpr> call;
    std::vector<std::pair<std::string, ExprPtr>> caller_params;
    Body body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};
struct WithNode : Node {
    // The assignments are a vector, which keeps them in the order they were added; a map would
    // sort them by name.
    std::vector<std::pair<std::string, ExprPtr>> assignments;
    Body body;
    Result<void> render(Ctx& ctx, std::string& out) const override;
};

// A parsed template: its body, and its blocks by name for inheritance.
struct CompiledTemplate {
    std::string name;
    bool autoescape = false;
    Body body;
    // Not owned: the pointers are valid only while the nodes in `body` live. std::less<> allows a
    // lookup by string_view without building a string.
    std::map<std::string, const BlockNode*, std::less<>> blocks;
    bool has_extends = false;
};

// The source is only viewed during the call, while the nodes keep names and text as strings of
// their own. The shared pointer lets a render hold on to the tree for as long as it needs it.
Result<std::shared_ptr<CompiledTemplate>> parse_template(std::string name, std::string_view source, bool autoescape);

}  // namespace tmpl
