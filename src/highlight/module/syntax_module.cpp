#include "highlight/highlight.hpp"
#include "highlight/module.hpp"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <QString>
#include <QVector>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace highlight {

namespace ksh = KSyntaxHighlighting;

// A definition of the index: its name and its place there. Each thread that highlights reads it from a set
// of definitions of its own (module::Definitions).
class Syntax {
public:
    std::string name;
    std::size_t index = 0;
};

namespace {

// The library's text styles as dotted scope names, so that the class table reads them like any scope.
std::string_view style_scope(ksh::Theme::TextStyle style) {
    using S = ksh::Theme::TextStyle;
    switch (style) {
        case S::Keyword: return "keyword";
        case S::ControlFlow: return "keyword.control";
        case S::Operator: return "punctuation.operator";  // operators and brackets stay uncoloured
        case S::Preprocessor: return "keyword.preprocessor";
        case S::Import: return "keyword.import";
        case S::Function: return "entity.name.function";
        case S::BuiltIn: return "support.function.builtin";
        case S::Extension: return "support.type.extension";
        case S::DataType: return "entity.name.type";
        case S::Variable: return "variable";
        case S::Char: return "string.quoted.char";
        case S::SpecialChar: return "string.escape";
        case S::String: return "string.quoted";
        case S::VerbatimString: return "string.verbatim";
        case S::SpecialString: return "string.special";
        case S::DecVal:
        case S::BaseN:
        case S::Float: return "constant.numeric";
        case S::Constant: return "constant.language";
        case S::Comment: return "comment";
        case S::Documentation: return "comment.documentation";
        case S::Annotation: return "comment.annotation";
        case S::CommentVar: return "comment.variable";
        case S::RegionMarker: return "comment.region";
        case S::Information:
        case S::Warning:
        case S::Alert: return "comment.alert";
        case S::Attribute: return "entity.other.attribute";
        case S::Normal:
        case S::Error:
        case S::Others: return "";
    }
    return "";
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A shebang's interpreter (the command's last path component, past "env" and its options, version digits
// dropped) or an XML declaration, to the name of the definition that reads such files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kInterpreters{{
    {"sh", "Bash"},
    {"bash", "Bash"},
    {"dash", "Bash"},
    {"ash", "Bash"},
    {"ksh", "Bash"},
    {"zsh", "Zsh"},
    {"python", "Python"},
    {"perl", "Perl"},
    {"ruby", "Ruby"},
    {"node", "JavaScript"},
    {"nodejs", "JavaScript"},
    {"php", "PHP/PHP"},
    {"lua", "Lua"},
    {"awk", "AWK"},
    {"gawk", "AWK"},
    {"fish", "Fish"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kExtensionOwners = {{
    {"c", "C"},
}};

// The process's index of the built-in definitions: names, file patterns, priorities, read from a repository of
// the library made for it alone and dropped once read. Made once, then only read, so any thread may look a file
// up in it.
class Index {
public:
    Index() {
        ksh::Repository repo;
        for (const auto& def : repo.definitions()) {
            if (!def.isValid() || def.isHidden()) continue;
            auto& syntax = syntaxes_.emplace_back(std::make_unique<Syntax>());
            syntax->name = def.name().toStdString();
            syntax->index = syntaxes_.size() - 1;
            if (syntax->name == "Plain Text" || syntax->name == "None") continue;
            for (const QString& pattern : def.extensions()) {
                std::string p = pattern.trimmed().toStdString();
                if (p.empty()) continue;
                if (p.starts_with("*.") && p.find_first_of("*?[", 2) == std::string::npos)
                    offer(by_extension_, ascii_lower(p.substr(2)), syntax.get(), def.priority());
                else if (p.find_first_of("*?[") == std::string::npos) offer(by_name_, ascii_lower(p), syntax.get(), def.priority());
            }
        }
        // Extensions that differ only in letter case between two definitions ("*.c" of C, "*.C" of C++) go to
        // the one most files so named are written in.
        for (const auto& [extension, name] : kExtensionOwners)
            if (Syntax* s = named(name)) by_extension_[std::string(extension)] = {s, 0};
        for (const auto& [interpreter, name] : kInterpreters)
            if (Syntax* s = named(name)) by_interpreter_.emplace(interpreter, s);
        xml_ = named("XML");
    }

    const Syntax* find(std::string_view file_name, std::string_view text) const {
        if (auto it = by_name_.find(ascii_lower(file_name)); it != by_name_.end()) return it->second.syntax;
        auto dot = file_name.rfind('.');
        if (dot != std::string_view::npos && dot != 0 && dot + 1 < file_name.size()) {
            if (auto it = by_extension_.find(ascii_lower(file_name.substr(dot + 1))); it != by_extension_.end()) return it->second.syntax;
        }
        return by_first_line(text.substr(0, text.find('\n')));
    }

    std::size_t size() const { return syntaxes_.size(); }

private:
    struct Offered {
        Syntax* syntax;
        int priority;
    };

    static void offer(std::unordered_map<std::string, Offered>& map, std::string key, Syntax* s, int priority) {
        auto [it, fresh] = map.emplace(std::move(key), Offered{s, priority});
        if (!fresh && priority > it->second.priority) it->second = {s, priority};
    }

    Syntax* named(std::string_view name) const {
        for (const auto& s : syntaxes_)
            if (s->name == name) return s.get();
        return nullptr;
    }

    Syntax* by_first_line(std::string_view line) const {
        if (line.starts_with("<?xml")) return xml_;
        if (!line.starts_with("#!")) return nullptr;
        std::string_view rest = line.substr(2);
        auto next_word = [&rest]() {
            auto b = rest.find_first_not_of(" \t\r");
            if (b == std::string_view::npos) return std::string_view{};
            rest = rest.substr(b);
            auto e = rest.find_first_of(" \t\r");
            std::string_view word = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
            return word;
        };
        auto command = [](std::string_view word) {
            auto slash = word.rfind('/');
            return slash == std::string_view::npos ? word : word.substr(slash + 1);
        };
        std::string_view cmd = command(next_word());
        if (cmd == "env") {
            std::string_view word = next_word();
            while (word.starts_with("-")) word = next_word();
            cmd = command(word);
        }
        while (!cmd.empty() && (std::isdigit(static_cast<unsigned char>(cmd.back())) || cmd.back() == '.')) cmd.remove_suffix(1);
        auto it = by_interpreter_.find(std::string(cmd));
        return it == by_interpreter_.end() ? nullptr : it->second;
    }

    std::vector<std::unique_ptr<Syntax>> syntaxes_;
    std::unordered_map<std::string, Offered> by_name_;
    std::unordered_map<std::string, Offered> by_extension_;
    std::unordered_map<std::string, Syntax*> by_interpreter_;
    Syntax* xml_ = nullptr;
};

// Never destroyed: the highlighting threads may still read it while the process ends.
const Index& syntax_index() {
    static const Index* const instance = new Index;
    return *instance;
}

std::string_view class_of(const ksh::Format& format) {
    std::vector<std::string> names;
    names.emplace_back(style_scope(format.textStyle()));
    names.push_back(format.name().toLower().toStdString());
    return class_for_names(names);
}

// The class of each format of a definition and of those it includes.
using Classes = std::unordered_map<quint16, std::string_view>;

// Byte offset in the UTF-8 line of every UTF-16 position of its QString form (the line is valid UTF-8).
void utf16_to_byte(std::string_view line, std::vector<uint32_t>& map) {
    map.clear();
    for (uint32_t i = 0; i < line.size();) {
        auto c = static_cast<unsigned char>(line[i]);
        uint32_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        map.push_back(i);
        if (len == 4) map.push_back(i);  // a surrogate pair: both halves start at the same byte
        i += len;
    }
    map.push_back(static_cast<uint32_t>(line.size()));
}

class LineWriter final : public ksh::AbstractHighlighter, public module::LineHighlighter {
public:
    LineWriter(const ksh::Definition& definition, const Classes& classes) : classes_(classes) { setDefinition(definition); }

    std::string line_html(std::string_view line) override {
        utf16_to_byte(line, offsets_);
        line_ = line;
        out_.clear();
        pending_class_ = {};
        pending_.clear();
        written_ = 0;
        QString text = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
        state_ = highlightLine(text, state_);
        flush_to(line.size());
        return std::move(out_);
    }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        if (length <= 0 || offset < 0) return;
        auto begin = static_cast<size_t>(offset), end = static_cast<size_t>(offset) + static_cast<size_t>(length);
        if (end >= offsets_.size()) end = offsets_.size() - 1;
        size_t from = offsets_[std::min(begin, offsets_.size() - 1)], to = offsets_[end];
        if (from < written_ || to <= from) return;
        if (from > written_) add(written_, from, {});
        add(from, to, css_class(format));
    }

private:
    std::string_view css_class(const ksh::Format& format) const {
        auto it = classes_.find(format.id());
        if (it != classes_.end()) return it->second;
        return class_of(format);
    }

    void add(size_t from, size_t to, std::string_view css) {
        if (css != pending_class_) {
            emit_pending();
            pending_class_ = css;
        }
        // Each stretch is shown without a carriage return at its end, wherever it falls: a last line ending
        // in a lone one loses it as a line ended by a carriage return and a line feed does.
        std::string_view piece = line_.substr(from, to - from);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        pending_.append(piece);
        written_ = to;
    }

    void flush_to(size_t end) {
        if (end > written_) add(written_, end, {});
        emit_pending();
    }

    void emit_pending() {
        if (pending_.empty()) return;
        if (pending_class_.empty()) {
            append_escaped(out_, pending_);
        } else {
            out_ += "<span class=\"";
            out_ += pending_class_;
            out_ += "\">";
            append_escaped(out_, pending_);
            out_ += "</span>";
        }
        pending_.clear();
    }

    const Classes& classes_;
    ksh::State state_;
    std::vector<uint32_t> offsets_;
    std::string_view line_;
    std::string out_;
    std::string pending_;
    std::string_view pending_class_;
    size_t written_ = 0;
};

// A thread's own repository of the library and the definitions loaded from it. The library loads a definition,
// and those it includes, on its first use and changes them while it does; here only this set's one thread
// ever touches them, so no two threads share a definition, a rule or the regular expressions inside (which Qt
// compiles on their first matches, and which were seen to deadlock when several threads matched one at once).
class ThreadDefinitions final : public module::Definitions {
public:
    ThreadDefinitions() : loaded_(syntax_index().size()) {}

    std::unique_ptr<module::LineHighlighter> highlighter(const Syntax& syntax) override {
        Loaded& l = loaded_[syntax.index];
        if (!l.tried) {
            // A definition that cannot be read (its file may lie on disk) is tried once, and its files are
            // shown plain.
            l.tried = true;
            l.definition = repo_.definitionForName(QString::fromStdString(syntax.name));
            const auto formats = l.definition.formats();
            if (!l.definition.isValid() || formats.isEmpty()) return nullptr;
            for (const auto& format : formats) l.classes.emplace(format.id(), class_of(format));
            for (const auto& included : l.definition.includedDefinitions())
                for (const auto& format : included.formats()) l.classes.emplace(format.id(), class_of(format));
            l.usable = true;
        }
        if (!l.usable) return nullptr;
        return std::make_unique<LineWriter>(l.definition, l.classes);
    }

private:
    struct Loaded {
        bool tried = false, usable = false;
        ksh::Definition definition;
        Classes classes;
    };
    ksh::Repository repo_;
    std::vector<Loaded> loaded_;
};

const Syntax* find(std::string_view file_name, std::string_view text) { return syntax_index().find(file_name, text); }

std::string_view name_of(const Syntax& syntax) { return syntax.name; }

std::unique_ptr<module::Definitions> definitions() { return std::make_unique<ThreadDefinitions>(); }

constexpr module::Entry kEntry{module::kVersion, &find, &name_of, &definitions};

}  // namespace

}  // namespace highlight

extern "C" __attribute__((visibility("default"))) const highlight::module::Entry* voskarn_highlight_entry() { return &highlight::kEntry; }
