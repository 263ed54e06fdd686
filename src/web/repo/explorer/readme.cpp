#include "web/repo/explorer/readme.hpp"

#include <vector>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/tree_path.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/values.hpp"

namespace web::repo::explorer {

namespace {

// A link whose path is not cleanly escaped UTF-8 is left as written.
std::optional<std::string> decoded_path(std::string_view s) {
    auto out = base::url::percent_decode_strict(s);
    if (!out || !base::unicode::is_valid_utf8(*out)) return std::nullopt;
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The new link of one attribute value, or none to keep it.
std::optional<std::string> rewritten(std::string_view raw, bool is_src, std::string_view repo_path, std::string_view ref,
                                     std::string_view dir) {
    std::string value = replace_all(std::string(raw), "&amp;", "&");
    std::string reference(base::unicode::trim(value));
    if (reference.empty() || reference.starts_with("#") || reference.starts_with("//")) return std::nullopt;
    if (base::url::parse(reference)) return std::nullopt;
    std::optional<std::string> fragment, query;
    std::string rest = reference;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        if (hash + 1 < rest.size()) fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        if (q + 1 < rest.size()) query = rest.substr(q + 1);
        rest.resize(q);
    }
    auto decoded = decoded_path(rest);
    if (!decoded) return std::nullopt;
    std::vector<std::string> stack;
    if (!decoded->starts_with("/")) {
        std::size_t pos = 0;
        while (pos <= dir.size()) {
            std::size_t slash = dir.find('/', pos);
            std::string_view seg = dir.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
            if (!seg.empty()) stack.emplace_back(seg);
            if (slash == std::string_view::npos) break;
            pos = slash + 1;
        }
    }
    std::size_t pos = 0;
    std::string_view path = *decoded;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") {
            if (stack.empty()) return std::nullopt;
            stack.pop_back();
        } else if (!seg.empty() && seg != ".") {
            stack.emplace_back(seg);
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::string joined;
    for (const auto& s : stack) {
        if (!joined.empty()) joined += '/';
        joined += s;
    }
    auto normal = core::tree_path::normalize_repo_path(joined);
    if (!normal) return std::nullopt;
    std::string link = is_src ? raw_href(repo_path, ref, *normal) : files_href(repo_path, ref, *normal);
    if (query) link += "&readme_query=" + form_encoded(*query);
    if (fragment) link += "#" + form_encoded(*fragment);
    return html_escape(link);
}

}  // namespace

std::string rewrite_readme_links(std::string_view html, std::string_view repo_path, std::string_view ref, std::string_view dir) {
    std::string out;
    out.reserve(html.size() + 64);
    std::size_t cursor = 0;
    while (true) {
        std::size_t h = html.find("href=\"", cursor), s = html.find("src=\"", cursor);
        if (h == std::string_view::npos && s == std::string_view::npos) {
            out.append(html.substr(cursor));
            return out;
        }
        bool is_src = h == std::string_view::npos || (s != std::string_view::npos && s < h);
        std::size_t opener = is_src ? s : h;
        std::size_t value_at = opener + (is_src ? 5 : 6);
        std::size_t close = html.find('"', value_at);
        if (close == std::string_view::npos) {
            out.append(html.substr(cursor));
            return out;
        }
        out.append(html.substr(cursor, value_at - cursor));
        std::string_view raw = html.substr(value_at, close - value_at);
        if (auto link = rewritten(raw, is_src, repo_path, ref, dir)) out += *link;
        else out.append(raw);
        out += '"';
        cursor = close + 1;
    }
}

void add_submodule_link(SubmoduleLinks& links, std::optional<std::string>& path, std::optional<std::string>& url) {
    std::optional<std::string> p = std::move(path), u = std::move(url);
    path.reset();
    url.reset();
    if (!p || !u) return;
    const std::string& text = *u;
    if (text.starts_with("/") && !text.starts_with("//") && text.find_first_of("\n\r\\") == std::string::npos) {
        std::string link = text;
        while (link.ends_with(".git")) link.resize(link.size() - 4);
        links[*p] = link;
        return;
    }
    auto parsed = base::url::parse(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return;
    links[*p] = parsed->to_string();
}

SubmoduleLinks parse_gitmodules(std::string_view text) {
    SubmoduleLinks links;
    std::optional<std::string> path, url;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::unicode::trim(line);
        if (line.starts_with("[")) {
            add_submodule_link(links, path, url);
        } else if (auto eq = line.find('='); eq != std::string_view::npos) {
            std::string_view key = base::unicode::trim(line.substr(0, eq));
            std::string value(base::unicode::trim(line.substr(eq + 1)));
            if (key == "path") path = std::move(value);
            else if (key == "url") url = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    add_submodule_link(links, path, url);
    return links;
}

}  // namespace web::repo::explorer
