#include "web/markdown_choice.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/unicode.hpp"
#include "tmpl/environment.hpp"
#include "web/flash.hpp"

namespace web::markdown_choice {

namespace {

constexpr std::string_view kChoiceTemplateName = "partials/voskarn_choice.html";
constexpr std::string_view kChoiceTemplate =
    R"(<div class="voskarn-choice" data-voskarn-choice data-voskarn-choice-id="{{ group.id }}" data-voskarn-choice-mode="{{ group.mode }}">
<div class="voskarn-choice-controls d-none" data-voskarn-choice-controls>
<fieldset class="border rounded p-3 mb-0">
<legend class="float-none w-auto px-2 fs-6 mb-1">Choice <code>{{ group.id }}</code></legend>
<p class="small text-body-secondary mb-3">{% if group.mode == "one" %}Choose one option.{% else %}Choose one or more options.{% endif %}</p>
<div class="d-flex flex-column gap-2 mb-3">
{%- for option in group.options %}
<label class="form-check mb-0"><input class="form-check-input" type="{% if group.mode == "one" %}radio{% else %}checkbox{% endif %}" value="{{ option.id }}" data-voskarn-choice-option="{{ option.id }}" /><span class="form-check-label"><code>{{ option.id }}</code>: <span data-voskarn-choice-label>{{ option.label }}</span></span></label>
{%- endfor %}
</div>
<button class="btn btn-sm btn-primary" type="button" data-voskarn-choice-submit disabled>Add response</button>
<span class="small text-body-secondary ms-2" role="status" data-voskarn-choice-status></span>
</fieldset>
</div>
<pre class="mb-0" data-voskarn-choice-fallback><code class="language-voskarn-choice">{{ raw }}</code></pre>
</div>
)";

constexpr std::size_t kMaxOptions = 10;
constexpr std::size_t kMaxLabelChars = 150;
constexpr std::size_t kMaxIdChars = 50;

// The tree is rendered with raw output allowed only because every raw HTML node is escaped and every URL
// filtered beforehand; nothing from the text reaches the page unescaped.
constexpr int kOptions = CMARK_OPT_UNSAFE;

void ensure_extensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct Parsed {
    cmark_parser* parser = nullptr;
    cmark_node* doc = nullptr;
    ~Parsed() {
        if (doc) cmark_node_free(doc);
        if (parser) cmark_parser_free(parser);
    }
};

bool parse(std::string_view text, bool with_tables, Parsed& p) {
    ensure_extensions();
    p.parser = cmark_parser_new(kOptions);
    if (!p.parser) return false;
    if (with_tables) {
        cmark_syntax_extension* table = cmark_find_syntax_extension("table");
        if (!table || !cmark_parser_attach_syntax_extension(p.parser, table)) return false;
    }
    cmark_parser_feed(p.parser, text.data(), text.size());
    p.doc = cmark_parser_finish(p.parser);
    return p.doc != nullptr;
}

std::string escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Whether a browser would load this URL with an allowed scheme or as a relative reference. Browsers drop
// tabs and line breaks anywhere and control characters and spaces at both ends, so the scheme is read from
// the URL as they would see it.
bool url_allowed(std::string_view url, bool image) {
    std::string seen;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') seen += c;
    std::size_t b = 0, e = seen.size();
    while (b < e && static_cast<unsigned char>(seen[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(seen[e - 1]) <= 0x20) --e;
    std::string_view u = std::string_view(seen).substr(b, e - b);
    if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return true;
    std::size_t i = 1;
    while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
    if (i >= u.size() || u[i] != ':') return true;  // no scheme: relative
    std::string scheme(u.substr(0, i));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return true;
    if (image) return false;
    return scheme == "irc" || scheme == "ircs" || scheme == "mailto" || scheme == "xmpp";
}

// Escapes raw HTML and clears URLs with schemes we do not allow.
void sanitize(cmark_node* doc) {
    cmark_iter* iter = cmark_iter_new(doc);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_HTML_INLINE: {
                const char* lit = cmark_node_get_literal(n);
                cmark_node_set_literal(n, escape_text(lit ? lit : "").c_str());
                break;
            }
            case CMARK_NODE_LINK:
            case CMARK_NODE_IMAGE: {
                const char* url = cmark_node_get_url(n);
                if (url && !url_allowed(url, cmark_node_get_type(n) == CMARK_NODE_IMAGE)) cmark_node_set_url(n, "");
                break;
            }
            default: break;
        }
    }
    cmark_iter_free(iter);
}

// The text of a node's inlines, as a reader would see it.
std::string inline_text(cmark_node* node) {
    std::string out;
    cmark_iter* iter = cmark_iter_new(node);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(iter);
        const auto type = cmark_node_get_type(n);
        if (type != CMARK_NODE_TEXT && type != CMARK_NODE_CODE) continue;
        if (const char* literal = cmark_node_get_literal(n)) out += literal;
    }
    cmark_iter_free(iter);
    return out;
}

// A region's name tells it apart from the others of its page: its kind, its place among them, and the start
// of what it holds (a code block's language and first line, a table's header).
std::string region_name(std::string_view kind, std::size_t place, std::string_view detail, std::string_view start) {
    constexpr std::size_t kStartBytes = 40;
    std::string name = std::string(kind) + " " + std::to_string(place);
    if (!detail.empty()) name += ", " + std::string(detail);
    if (!start.empty()) name += ": " + flash::bounded(start, kStartBytes);
    return name;
}

std::string_view first_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = base::unicode::trim(text.substr(0, end));
        if (!line.empty() || end == std::string_view::npos) return line;
        text.remove_prefix(end + 1);
    }
    return {};
}

// Code blocks and tables may be wider than the screen and scroll sideways inside themselves; a keyboard
// reaches such a region only when it is a stop of its own, so each is one, named for what it holds. A code
// block is written here as the renderer would write it, with the stop added; a table is wrapped in a box that
// scrolls, so the page itself never grows wider than the screen.
void make_scrollable_blocks_reachable(cmark_node* doc) {
    std::vector<cmark_node*> code_blocks, tables;
    cmark_iter* iter = cmark_iter_new(doc);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(iter);
        if (cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK) code_blocks.push_back(n);
        else if (const char* type = cmark_node_get_type_string(n); type && std::string_view(type) == "table") tables.push_back(n);
    }
    cmark_iter_free(iter);
    std::size_t place = 0;
    for (cmark_node* block : code_blocks) {
        const char* info = cmark_node_get_fence_info(block);
        std::string_view language = info ? base::unicode::trim(info) : std::string_view();
        language = language.substr(0, language.find_first_of(" \t"));
        const char* literal = cmark_node_get_literal(block);
        const std::string name = region_name("Code block", ++place, language, first_line(literal ? literal : ""));
        std::string html = "<pre tabindex=\"0\" role=\"region\" aria-label=\"" + escape_text(name) + "\"><code";
        if (!language.empty()) html += " class=\"language-" + escape_text(language) + "\"";
        html += ">" + escape_text(literal ? literal : "") + "</code></pre>\n";
        cmark_node* replacement = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        if (!replacement) continue;
        cmark_node_set_literal(replacement, html.c_str());
        if (!cmark_node_replace(block, replacement)) {
            cmark_node_free(replacement);
            continue;
        }
        cmark_node_free(block);
    }
    place = 0;
    for (cmark_node* table : tables) {
        // The header row's cells, the first child of the table.
        std::string header;
        if (cmark_node* row = cmark_node_first_child(table))
            for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
                const std::string text(base::unicode::trim(inline_text(cell)));
                if (text.empty()) continue;
                header += (header.empty() ? "" : ", ") + text;
            }
        const std::string label = "<div class=\"table-responsive\" tabindex=\"0\" role=\"region\" aria-label=\"" +
                                  escape_text(region_name("Table", ++place, {}, header)) + "\">\n";
        cmark_node* open = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        cmark_node* close = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        if (!open || !close) {
            if (open) cmark_node_free(open);
            if (close) cmark_node_free(close);
            continue;
        }
        cmark_node_set_literal(open, label.c_str());
        cmark_node_set_literal(close, "</div>\n");
        if (!cmark_node_insert_before(table, open)) {
            cmark_node_free(open);
            cmark_node_free(close);
            continue;
        }
        if (!cmark_node_insert_after(table, close)) {
            cmark_node_unlink(open);
            cmark_node_free(open);
            cmark_node_free(close);
        }
    }
}

std::string render_html(cmark_parser* parser, cmark_node* doc) {
    char* html = cmark_render_html(doc, kOptions, cmark_parser_get_syntax_extensions(parser));
    std::string out = html ? html : "";
    std::free(html);
    return out;
}

std::optional<std::string> try_plain(std::string_view text, bool with_tables) {
    Parsed p;
    if (!parse(text, with_tables, p)) return std::nullopt;
    sanitize(p.doc);
    make_scrollable_blocks_reachable(p.doc);
    return render_html(p.parser, p.doc);
}

std::string plain_rendering(std::string_view text) {
    if (auto html = try_plain(text, true)) return *html;
    if (auto html = try_plain(text, false)) return *html;
    return "<p>" + escape_text(text) + "</p>\n";
}

std::optional<ChoiceGroup> parse_body(std::string_view raw) {
    ChoiceGroup group;
    bool have_id = false, have_mode = false;
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto nl = raw.find('\n', start);
        std::string_view line = raw.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::unicode::trim(line);
        if (line.empty()) {
            // blank lines are ignored
        } else if (line.starts_with("id:")) {
            std::string_view v = base::unicode::trim(line.substr(3));
            if (have_id || !is_valid_choice_id(v)) return std::nullopt;
            group.id = std::string(v);
            have_id = true;
        } else if (line.starts_with("mode:")) {
            std::string_view v = base::unicode::trim(line.substr(5));
            if (have_mode) return std::nullopt;
            if (v == "one") group.mode = ChoiceMode::One;
            else if (v == "many") group.mode = ChoiceMode::Many;
            else return std::nullopt;
            have_mode = true;
        } else if (line.starts_with("- ")) {
            if (group.options.size() >= kMaxOptions) return std::nullopt;
            std::string_view rest = line.substr(2);
            auto colon = rest.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            std::string_view id = base::unicode::trim(rest.substr(0, colon));
            std::string_view label = base::unicode::trim(rest.substr(colon + 1));
            if (!is_valid_choice_id(id)) return std::nullopt;
            if (label.empty() || base::unicode::scalar_count(label) > kMaxLabelChars) return std::nullopt;
            for (const auto& o : group.options)
                if (o.id == id) return std::nullopt;
            group.options.push_back({std::string(id), std::string(label)});
        } else {
            return std::nullopt;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!have_id || !have_mode || group.options.empty()) return std::nullopt;
    return group;
}

// Where each line of a text starts (after each line feed), so that every block's offsets are looked up
// instead of counted from the start of the text again: a text of many blocks costs its length, not its
// length times its blocks.
class LineStarts {
public:
    explicit LineStarts(std::string_view source) : source_(source) {}

    // Byte offset of a 1-based line and column in the text.
    std::uint64_t offset_of(int line, int column) {
        if (starts_.empty()) {
            starts_.push_back(0);
            for (std::size_t nl = source_.find('\n'); nl != std::string_view::npos; nl = source_.find('\n', nl + 1))
                starts_.push_back(nl + 1);
        }
        if (line > static_cast<int>(starts_.size())) return source_.size();
        std::size_t pos = starts_[static_cast<std::size_t>(std::max(line, 1) - 1)];
        return std::min<std::uint64_t>(source_.size(), pos + static_cast<std::size_t>(std::max(column - 1, 0)));
    }

private:
    std::string_view source_;
    std::vector<std::size_t> starts_;  // filled at the first lookup
};

std::optional<std::string> render_widget(const ChoiceBlock& block) {
    auto tpl = choice_environment()->get_template(kChoiceTemplateName);
    if (!tpl) return std::nullopt;
    tmpl::List options;
    for (const auto& o : block.group.options)
        options.push_back(tmpl::Value(tmpl::Map{{"id", tmpl::Value(o.id)}, {"label", tmpl::Value(o.label)}}));
    tmpl::Value group(tmpl::Map{{"id", tmpl::Value(block.group.id)},
                                {"mode", tmpl::Value(block.group.mode == ChoiceMode::One ? "one" : "many")},
                                {"options", tmpl::Value(std::move(options))}});
    auto html = tpl->render(tmpl::Value(tmpl::Map{{"group", group}, {"raw", tmpl::Value(block.raw)}}));
    if (!html) return std::nullopt;
    return std::move(*html);
}

}  // namespace

bool is_valid_choice_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdChars) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

void collect_choice_blocks(cmark_node* node, std::string_view source, std::vector<ChoiceBlock>& out) {
    // The library's iterator walks the tree in pre-order without recursion: a text can nest quotes and lists
    // about as deep as it is long.
    LineStarts lines(source);
    cmark_iter* iter = cmark_iter_new(node);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(iter);
        if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_CODE_BLOCK) continue;
        const char* info = cmark_node_get_fence_info(n);
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        int fenced = cmark_node_get_fenced(n, &fence_length, &fence_offset, &fence_char);
        if (!fenced || !info || std::string_view(info) != "voskarn-choice" || cmark_node_get_start_line(n) <= 0) continue;
        const char* lit = cmark_node_get_literal(n);
        std::string raw = lit ? lit : "";
        auto group = parse_body(raw);
        if (!group) continue;
        ChoiceBlock b;
        b.raw = std::move(raw);
        b.group = std::move(*group);
        b.start = lines.offset_of(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
        b.end = lines.offset_of(cmark_node_get_end_line(n), cmark_node_get_end_column(n) + 1);
        b.node = n;
        out.push_back(std::move(b));
    }
    cmark_iter_free(iter);
}

const std::shared_ptr<tmpl::Environment>& choice_environment() {
    static const std::shared_ptr<tmpl::Environment> env = [] {
        auto e = std::make_shared<tmpl::Environment>();
        if (!e->add_template(std::string(kChoiceTemplateName), kChoiceTemplate)) {
            std::fputs("voskarn choice template\n", stderr);
            std::abort();
        }
        return e;
    }();
    return env;
}

std::string render_markdown_with_choices(std::string_view markdown) {
    Parsed p;
    if (!parse(markdown, true, p)) return plain_rendering(markdown);
    sanitize(p.doc);
    std::vector<ChoiceBlock> blocks;
    collect_choice_blocks(p.doc, markdown, blocks);
    // Each widget takes its code block's place in the tree, so it lands inside the same list item or quote
    // and no stand-in text can be left behind in the page, whatever surrounds the block.
    for (const auto& block : blocks) {
        auto widget = render_widget(block);
        if (!widget) continue;  // this block stays an ordinary code block
        cmark_node* html = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        if (!html) continue;
        cmark_node_set_literal(html, widget->c_str());
        if (!cmark_node_replace(block.node, html)) {
            cmark_node_free(html);
            continue;
        }
        cmark_node_free(block.node);
    }
    make_scrollable_blocks_reachable(p.doc);
    return render_html(p.parser, p.doc);
}

}  // namespace web::markdown_choice
