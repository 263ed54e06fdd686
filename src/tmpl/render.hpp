#pragma once
// Evaluator internals shared by the nodes, the environment and the built-in filters.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/ast.hpp"
#include "tmpl/environment.hpp"

namespace tmpl {

// One variable scope. Loops, macros, blocks and `with` open a new frame; `if` does not.
class Frame {
public:
    explicit Frame(std::shared_ptr<Frame> parent = nullptr) : parent_(std::move(parent)) {}
    const Value* find(std::string_view name) const;
    void set(std::string_view name, Value value);
    const std::vector<std::pair<std::string, Value>>& own() const { return vars_; }

private:
    std::shared_ptr<Frame> parent_;
    std::vector<std::pair<std::string, Value>> vars_;
};

struct BlockEntry {
    const BlockNode* node;
    const CompiledTemplate* owner;
};
using BlockChains = std::map<std::string, std::vector<BlockEntry>, std::less<>>;

// State of one top-level render call.
struct RenderShared {
    const Environment* env;
    Value context;
    int depth = 0;
};

class RenderState {};

struct Ctx : RenderState {
    RenderShared* shared = nullptr;
    std::shared_ptr<Frame> frame;
    const CompiledTemplate* tpl = nullptr;
    const BlockChains* blocks = nullptr;
    bool child_mode = false;                         // rendering a child template's top level: blocks wait for the parent
    std::shared_ptr<const CompiledTemplate> parent;  // set by `extends`

    Ctx with_frame() const {
        Ctx c;
        c.shared = shared;
        c.frame = std::make_shared<Frame>(frame);
        c.tpl = tpl;
        c.blocks = blocks;
        return c;
    }
};

Error locate(Error e, const Ctx& ctx, std::size_t line);
Result<void> render_body(const Body& body, Ctx& ctx, std::string& out);
// Renders a whole template (following `extends`) with `frame` as the parent of its top-level scope.
Result<void> render_template(RenderShared& shared, const CompiledTemplate& tpl, std::shared_ptr<Frame> parent, std::string& out);
// Calls a callable with argument checks.
Result<Value> invoke(const Callable& c, Args& args);

void register_builtins(Environment& env);

}  // namespace tmpl
