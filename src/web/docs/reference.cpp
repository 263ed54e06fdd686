/*
 * Builds the JSON for reference pages from an OpenAPI document, a second description for the timer
 * routes and a list of MCP tools, all held in Sources. Pages name operations by id or by endpoint
 * line, and tools by name; lookups resolve those names, schema helpers put JSON Schema into short
 * phrases, and example builders write curl commands from the same data. A name that does not
 * resolve is left out of the page's JSON without an error. coverage uses the same lookups to
 * report such names, together with the operations and tools that no page documents. Nothing is
 * cached, so each call walks Sources again.
 */
#include "web/docs/reference.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace web::docs {

namespace json = boost::json;

namespace {

// Spelled in lower case, as OpenAPI writes them under a path. Other keys found there, such as
// shared parameters, are not operations and are passed over. A method missing from this list
// reaches neither a page nor the coverage check.
constexpr std::string_view kMethods[] = {"get", "post", "put", "patch", "delete"};

// Borrows everything: method points into kMethods, path and op into the JSON held by Sources. A
// Found must not outlive that JSON or be used after it changes.
struct Found {
    std::string_view method;
    std::string_view path;
    const json::object* op;
};

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values other than EOF, so bytes pass through unsigned
    // char. Underscores stay: "file_name" becomes "FILE_NAME".
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Gives "" for a null pointer and for a value that is not a string, so callers can hand in the
// result of if_contains unchecked. A missing text and an empty one look the same afterwards.
std::string text_of(const json::value* v) {
    if (v && v->is_string()) return std::string(v->as_string());
    return {};
}

// Null for an absent key as well as for a value of another type, which lets callers walk down a
// description step by step without an exception on an unexpected shape.
const json::object* object_at(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->as_object() : nullptr;
}

// The operations of the document, then those of the timer routes' own description (the document lists none).
template <class F>
void each_operation(const Sources& sources, F&& f) {
    for (const json::object* described : {&sources.openapi, &sources.timers}) {
        // A description without paths is skipped and is no error, so either of the two may be
        // empty.
        const json::object* paths = object_at(*described, "paths");
        if (!paths) continue;
        for (const auto& [path, item] : *paths) {
            if (!item.is_object()) continue;
            for (std::string_view m : kMethods) {
                if (const auto* op = object_at(item.as_object(), m)) f(Found{m, path, op});
            }
        }
    }
}

std::optional<Found> find_operation(const Sources& sources, std::string_view id) {
    std::optional<Found> found;
    each_operation(sources, [&](const Found& f) {
        // The callback cannot stop the walk, so !found keeps the first hit. If both descriptions
        // use the same id, the main document's operation wins.
        if (!found && text_of(f.op->if_contains("operationId")) == id) found = f;
    });
    return found;
}

const json::object* find_tool(const Sources& sources, std::string_view name) {
    for (const auto& t : sources.tools)
        if (t.is_object() && text_of(t.as_object().if_contains("name")) == name) return &t.as_object();
    return nullptr;
}

// The path the document's server URL puts in front of every operation path ("/api/v1").
std::string server_path(const Sources& sources) {
    const auto* servers = sources.openapi.if_contains("servers");
    // Only the first server entry counts. If it is missing or misshapen the prefix is "", and
    // operation paths are then compared and shown as they stand.
    if (!servers || !servers->is_array() || servers->as_array().empty() || !servers->as_array()[0].is_object()) return {};
    std::string url = text_of(servers->as_array()[0].as_object().if_contains("url"));
    auto scheme = url.find("://");
    // Skipping the three characters of "://" keeps the search from stopping at the slashes before
    // the host. A relative URL has no scheme and is searched from 0: "/api/v1/" is found at 0 and
    // loses its last slash below, giving "/api/v1".
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return {};
    std::string path = url.substr(slash);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

std::optional<Found> find_endpoint(const Sources& sources, std::string_view method, std::string_view path) {
    const std::string prefix = server_path(sources);
    std::optional<Found> found;
    each_operation(sources, [&](const Found& f) {
        // Endpoint lines carry the method in capitals and the full path, so the description's side
        // is brought to that form: "get" and "/uploads" under "/api/v1" match "GET" and
        // "/api/v1/uploads". Placeholders are compared as text, so {uuid} does not match {id}.
        if (!found && upper(f.method) == method && prefix + std::string(f.path) == path) found = f;
    });
    return found;
}

// The last segment of the server path ("v1"): examples put it after $VOSKARN_API_URL.
std::string version_segment(const Sources& sources) {
    std::string p = server_path(sources);
    auto slash = p.rfind('/');
    // The slash stays in front: "/api/v1" gives "/v1", which can be appended directly to the
    // variable. An empty server path gives "".
    return slash == std::string::npos ? p : p.substr(slash);
}

const json::object* component(const Sources& sources, std::string_view ref) {
    constexpr std::string_view prefix = "#/components/schemas/";
    if (!ref.starts_with(prefix)) return nullptr;
    // The timers' schemas are tried after the document's, so a name defined in both resolves to
    // the document's. A reference of another form or an unknown name gives null.
    for (const json::object* described : {&sources.openapi, &sources.timers}) {
        const auto* comps = object_at(*described, "components");
        const auto* schemas = comps ? object_at(*comps, "schemas") : nullptr;
        if (const auto* found = schemas ? object_at(*schemas, ref.substr(prefix.size())) : nullptr) return found;
    }
    return nullptr;
}

std::string ref_name(std::string_view ref) {
    auto slash = ref.rfind('/');
    return std::string(slash == std::string::npos ? ref : ref.substr(slash + 1));
}

// A schema in a few words: "string", "integer or null", "array of Thread", "Page of Upload", "one of: a, b".
std::string type_text(const json::value& schema) {
    if (!schema.is_object()) return {};
    const auto& s = schema.as_object();
    // A reference is named, not followed: "#/components/schemas/Upload" becomes "Upload". This
    // also ends the recursion for schemas that refer to themselves.
    if (auto* ref = s.if_contains("$ref"); ref && ref->is_string()) return ref_name(ref->as_string());
    // Handles a page schema combined with a part that narrows its results. A $ref to Page sets
    // base to "Page"; a second part whose properties.results.items is a $ref to Upload sets item
    // to "Upload"; together they give "Page of Upload". Without such an item the base name is
    // returned alone.
    if (auto* all = s.if_contains("allOf"); all && all->is_array()) {
        std::string base, item;
        for (const auto& part : all->as_array()) {
            if (!part.is_object()) continue;
            if (part.as_object().contains("$ref")) base = type_text(part);
            else if (const auto* props = object_at(part.as_object(), "properties"))
                if (const auto* results = object_at(*props, "results"))
                    if (auto* items = results->if_contains("items")) item = type_text(*items);
        }
        return item.empty() ? base : base + " of " + item;
    }
    std::string out;
    if (auto* t = s.if_contains("type")) {
        if (t->is_string()) out = std::string(t->as_string());
        else if (t->is_array()) {
            for (const auto& x : t->as_array()) {
                if (!out.empty()) out += " or ";
                out += text_of(&x);
            }
        }
    }
    if (out == "array")
        if (auto* items = s.if_contains("items")) out = "array of " + type_text(*items);
    // Type string with format binary comes out as "string (binary)". curl_example searches this
    // text for "binary" to recognise file fields, so a change of wording here also changes the
    // examples.
    if (auto* f = s.if_contains("format"); f && f->is_string()) out += " (" + std::string(f->as_string()) + ")";
    if (auto* e = s.if_contains("enum"); e && e->is_array()) {
        // After a type the choices are set off by a comma, as in "string, one of: a, b"; a schema
        // with only an enum starts with "one of: ". Choices that are not strings are written as
        // JSON.
        out += out.empty() ? "one of: " : ", one of: ";
        bool first = true;
        for (const auto& x : e->as_array()) {
            if (!first) out += ", ";
            first = false;
            out += x.is_string() ? std::string(x.as_string()) : json::serialize(x);
        }
    }
    return out.empty() ? "any" : out;
}

// The fields of an object schema (following one $ref): name, type, required, description.
// The limits the document sets on a value, in words: its length, its range, how many items, its default.
std::string limits_text(const json::value& schema) {
    if (!schema.is_object()) return {};
    const auto& s = schema.as_object();
    // A limit that is absent or not a number counts as not set.
    auto number = [&](std::string_view key) -> std::optional<std::string> {
        auto* v = s.if_contains(key);
        if (!v || !(v->is_int64() || v->is_uint64() || v->is_double())) return std::nullopt;
        return json::serialize(*v);
    };
    std::vector<std::string> parts;
    auto range = [&](std::string_view low, std::string_view high, std::string_view unit) {
        auto lo = number(low);
        auto hi = number(high);
        const std::string tail = unit.empty() ? std::string() : " " + std::string(unit);
        // Equal bounds collapse: minLength and maxLength of 36 give "exactly 36 characters", while
        // 1 and 255 give "1 to 255 characters". The bounds are compared as serialised text.
        if (lo && hi) parts.push_back(*lo == *hi ? "exactly " + *lo + tail : *lo + " to " + *hi + tail);
        else if (hi) parts.push_back("at most " + *hi + tail);
        else if (lo) parts.push_back("at least " + *lo + tail);
    };
    range("minLength", "maxLength", "characters");
    range("minimum", "maximum", "");
    range("minItems", "maxItems", "items");
    // A default of null is treated as no default, and a string default is shown without quotes.
    if (auto* d = s.if_contains("default"); d && !d->is_null())
        parts.push_back("default " + (d->is_string() ? std::string(d->as_string()) : json::serialize(*d)));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
    // Done after joining, so that only the first part gets a capital: a minimum of 1 with a
    // default of 20 gives "At least 1; default 20." Without any parts the result is "", with no
    // full stop.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out.empty() ? out : out + ".";
}

json::array fields_of(const Sources& sources, const json::value& schema) {
    json::array out;
    if (!schema.is_object()) return out;
    const json::object* s = &schema.as_object();
    // One step only: if the schema reached is itself a reference, it is not followed further. A
    // reference that cannot be resolved leaves s on the referring object, which yields no fields
    // unless it has properties of its own.
    if (auto* ref = s->if_contains("$ref"); ref && ref->is_string())
        if (const auto* c = component(sources, ref->as_string())) s = c;
    const auto* props = object_at(*s, "properties");
    if (!props) return out;
    // JSON Schema lists the required names beside the properties, not on them, so they are
    // gathered before the loop.
    std::set<std::string> required;
    if (auto* r = s->if_contains("required"); r && r->is_array())
        for (const auto& x : r->as_array()) required.insert(text_of(&x));
    for (const auto& [name, p] : *props) {
        out.emplace_back(json::object{{"name", name},
                                      {"type", type_text(p)},
                                      {"required", required.contains(std::string(name))},
                                      {"description", p.is_object() ? text_of(p.as_object().if_contains("description")) : ""},
                                      {"limits", limits_text(p)}});
    }
    return out;
}

// An example value of a field: the first of its choices, else one by its type; texts are the field's name in
// capitals, a placeholder the reader replaces.
json::value example_value(std::string_view name, const json::value& schema) {
    if (schema.is_object()) {
        const auto& s = schema.as_object();
        // Choices go before the type, since a value made from the type alone might not be one of
        // them.
        if (auto* e = s.if_contains("enum"); e && e->is_array() && !e->as_array().empty()) return e->as_array()[0];
        std::string t;
        // Of several types the first decides: ["integer", "null"] gives 1.
        if (auto* tv = s.if_contains("type")) t = tv->is_array() && !tv->as_array().empty() ? text_of(&tv->as_array()[0]) : text_of(tv);
        if (t == "integer" || t == "number") return 1;
        if (t == "boolean") return true;
        if (t == "array") return json::array{};
        if (t == "object" || s.contains("$ref")) return json::object{};
    }
    // Reached for strings and for a schema that is null or has none of the types above. From here
    // on the result is a string, "description" becoming "DESCRIPTION"; curl_example relies on that
    // for form fields.
    if (name == "repo" || name == "source_repo") return "teams/platform/website";
    return json::value(upper(name));
}

// Path parameters of the examples: the repository "website" of team "platform"; anything else stays a
// placeholder in capitals.
std::string example_path(std::string_view path) {
    std::string out;
    // The body advances i: by one for a plain character, past the closing brace for a placeholder.
    // "/{username}/{repo_slug}/uploads/{uuid}" becomes "/alice/website/uploads/UUID".
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] != '{') {
            out += path[i++];
            continue;
        }
        auto end = path.find('}', i);
        if (end == std::string_view::npos) end = path.size() - 1;
        std::string name(path.substr(i + 1, end - i - 1));
        i = end + 1;
        if (name == "team_slug") out += "platform";
        else if (name == "repo_slug") out += "website";
        else if (name == "username") out += "alice";
        else if (name == "lock_name") out += "deploy";
        else out += upper(name);
    }
    return out;
}

std::string curl_example(const Sources& sources, const Found& f, const json::object& op) {
    // The command is collected line by line and joined at the end, so no branch has to know
    // whether its line is the last one.
    std::vector<std::string> lines;
    lines.push_back("curl --request " + upper(f.method));
    if (op.contains("security")) lines.push_back("  --header \"Authorization: Bearer $VOSKARN_API_TOKEN\"");
    std::string query;
    if (auto* ps = op.if_contains("parameters"); ps && ps->is_array()) {
        for (const auto& p : ps->as_array()) {
            if (!p.is_object()) continue;
            const auto& po = p.as_object();
            // Optional query parameters are left out, and path parameters are filled in by
            // example_path. The contains test has to precede at, which throws on a missing key.
            if (text_of(po.if_contains("in")) != "query" || !po.contains("required") || !po.at("required").is_bool() ||
                !po.at("required").as_bool())
                continue;
            std::string name = text_of(po.if_contains("name"));
            auto v = example_value(name, po.contains("schema") ? po.at("schema") : json::value());
            // A required integer limit followed by a required string state gives
            // "?limit=1&state=STATE". Strings go in bare, without the quotes that serialize would
            // add.
            query += (query.empty() ? "?" : "&") + name + "=" + (v.is_string() ? std::string(v.as_string()) : json::serialize(v));
        }
    }
    if (const auto* body = object_at(op, "requestBody")) {
        if (const auto* content = object_at(*body, "content")) {
            // JSON is chosen when a body offers both JSON and a multipart form; other content
            // types add no body lines.
            if (const auto* media = object_at(*content, "application/json")) {
                json::object data;
                auto fields = fields_of(sources, media->contains("schema") ? media->at("schema") : json::value());
                // fields_of returns descriptions in words, not schemas, so the schema is resolved
                // again here to give example_value each property's own schema.
                const json::object* s = nullptr;
                if (auto* sv = media->if_contains("schema"); sv && sv->is_object()) {
                    s = &sv->as_object();
                    if (auto* ref = s->if_contains("$ref"); ref && ref->is_string())
                        if (const auto* c = component(sources, ref->as_string())) s = c;
                }
                const auto* props = s ? object_at(*s, "properties") : nullptr;
                // If any field is required, the example sends just the required ones. If none is,
                // as in an update where everything is optional, the loop stops after the first
                // field, so the body shows one value instead of {}.
                bool any_required = false;
                for (const auto& fv : fields) any_required = any_required || fv.as_object().at("required").as_bool();
                for (const auto& fv : fields) {
                    const auto& fo = fv.as_object();
                    if (any_required && !fo.at("required").as_bool()) continue;
                    std::string name(fo.at("name").as_string());
                    data[name] = example_value(name, props && props->contains(name) ? props->at(name) : json::value());
                    if (!any_required) break;
                }
                lines.push_back("  --header \"Content-Type: application/json\"");
                lines.push_back("  --data '" + json::serialize(data) + "'");
            } else if (const auto* form = object_at(*content, "multipart/form-data")) {
                auto fields = fields_of(sources, form->contains("schema") ? form->at("schema") : json::value());
                for (const auto& fv : fields) {
                    const auto& fo = fv.as_object();
                    if (!fo.at("required").as_bool()) continue;
                    std::string name(fo.at("name").as_string());
                    const bool file = std::string_view(fo.at("type").as_string()).find("binary") != std::string_view::npos;
                    // The null schema makes example_value answer with a string each time, so
                    // as_string below cannot throw. The field's real schema could yield a number
                    // or a boolean.
                    auto v = example_value(name, json::value());
                    lines.push_back("  --form \"" + name + "=" + (file ? std::string("@./file.txt") : std::string(v.as_string())) + "\"");
                }
            }
        }
    }
    // Pushed last, and so written without a continuation. With a server path of "/api/v1" the URL
    // reads $VOSKARN_API_URL/v1 and then the path, so the variable has to hold everything before
    // the version segment.
    lines.push_back("  \"$VOSKARN_API_URL" + version_segment(sources) + example_path(f.path) + query + "\"");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size()) out += " \\\n";
    }
    return out;
}

json::object operation_value(const Sources& sources, const Found& f) {
    const auto& op = *f.op;
    json::array parameters;
    if (auto* ps = op.if_contains("parameters"); ps && ps->is_array()) {
        for (const auto& p : ps->as_array()) {
            if (!p.is_object()) continue;
            const auto& po = p.as_object();
            // A required that is missing or not a boolean counts as false.
            auto* req = po.if_contains("required");
            parameters.emplace_back(json::object{{"name", text_of(po.if_contains("name"))},
                                                 {"in", text_of(po.if_contains("in"))},
                                                 {"required", req && req->is_bool() && req->as_bool()},
                                                 {"type", po.contains("schema") ? type_text(po.at("schema")) : "any"},
                                                 {"description", text_of(po.if_contains("description"))},
                                                 {"limits", po.contains("schema") ? limits_text(po.at("schema")) : ""}});
        }
    }
    // Null stands for an operation without a described body; a body whose schema has no properties
    // gives an object with empty fields instead.
    json::value body = nullptr;
    if (const auto* rb = object_at(op, "requestBody")) {
        if (const auto* content = object_at(*rb, "content"); content && !content->empty()) {
            // Only the first content type is described, however many there are, whereas the
            // example looks for JSON and then for a multipart form. The emptiness test above has
            // to come before begin() is read.
            const auto& [type, media] = *content->begin();
            json::value schema = media.is_object() && media.as_object().contains("schema") ? media.as_object().at("schema") : json::value();
            body = json::object{{"content_type", type}, {"type", type_text(schema)}, {"fields", fields_of(sources, schema)}};
        }
    }
    json::array responses;
    if (const auto* rs = object_at(op, "responses")) {
        for (const auto& [status, r] : *rs) {
            if (!r.is_object()) continue;
            // Both stay empty for a response without content, such as a 204.
            std::string type, content_type;
            if (const auto* content = object_at(r.as_object(), "content"); content && !content->empty()) {
                const auto& [ct, media] = *content->begin();
                content_type = std::string(ct);
                if (media.is_object() && media.as_object().contains("schema")) type = type_text(media.as_object().at("schema"));
            }
            responses.emplace_back(json::object{{"status", status},
                                                {"description", text_of(r.as_object().if_contains("description"))},
                                                {"content_type", content_type},
                                                {"type", type}});
        }
    }
    json::array tags;
    if (auto* t = op.if_contains("tags"); t && t->is_array()) tags = t->as_array();
    // path gets the server path in front, which makes it the same text that endpoint lines use.
    return json::object{
        {"id", text_of(op.if_contains("operationId"))},  {"method", upper(f.method)}, {"path", server_path(sources) + std::string(f.path)},
        {"summary", text_of(op.if_contains("summary"))}, {"tags", std::move(tags)},   {"secured", op.contains("security")},
        {"parameters", std::move(parameters)},           {"body", std::move(body)},   {"responses", std::move(responses)},
        {"example", curl_example(sources, f, op)}};
}

std::string mcp_example(const Sources& sources, const json::object& tool) {
    // Only required arguments are filled in; one that properties does not describe gets its value
    // from its name alone. args is an object, so a name listed twice still appears once.
    json::object args;
    const json::object* schema = object_at(tool, "inputSchema");
    const json::object* props = schema ? object_at(*schema, "properties") : nullptr;
    if (schema && props) {
        if (auto* r = schema->if_contains("required"); r && r->is_array())
            for (const auto& x : r->as_array()) {
                std::string name = text_of(&x);
                args[name] = example_value(name, props->contains(name) ? props->at(name) : json::value());
            }
    }
    std::string arguments;
    std::size_t i = 0;
    for (const auto& [k, v] : args) {
        // i is raised before the comparison: of two arguments the first gives 1 < 2 and a comma,
        // the second 2 < 2, which is false, and only a feed.
        arguments += "        \"" + std::string(k) + "\": " + json::serialize(v) + (++i < args.size() ? ",\n" : "\n");
    }
    // With no arguments the closing brace follows at once and the member reads "arguments": {};
    // otherwise each argument gets a line of its own.
    return "curl --request POST \\\n"
           "  --header \"Authorization: Bearer $VOSKARN_API_TOKEN\" \\\n"
           "  --header \"Content-Type: application/json\" \\\n"
           "  --data '{\n"
           "    \"jsonrpc\": \"2.0\",\n"
           "    \"id\": 1,\n"
           "    \"method\": \"tools/call\",\n"
           "    \"params\": {\n"
           "      \"name\": \"" +
           text_of(tool.if_contains("name")) +
           "\",\n"
           "      \"arguments\": {" +
           (arguments.empty() ? "}\n" : "\n" + arguments + "      }\n") +
           "    }\n"
           "  }' \\\n"
           "  \"$VOSKARN_API_URL" +
           version_segment(sources) + "/mcp\"";
}

json::object tool_value(const Sources& sources, const json::object& tool) {
    json::array parameters;
    const json::object* schema = object_at(tool, "inputSchema");
    // fields_of takes a json::value, so the schema object is copied into one. The fields returned
    // own their text and do not point into that copy.
    if (schema) parameters = fields_of(sources, json::value(*schema));
    return json::object{{"name", text_of(tool.if_contains("name"))},
                        {"description", text_of(tool.if_contains("description"))},
                        {"parameters", std::move(parameters)},
                        {"example", mcp_example(sources, tool)}};
}

// The page of surface "mcp" that documents a tool, if any.
const DocsPage* mcp_page_of(std::string_view tool) {
    // Pages are tried in the order surfaces() gives them, so a tool named on several pages links
    // to the first.
    for (const auto& s : surfaces()) {
        if (s.slug != "mcp") continue;
        for (const auto& g : s.groups)
            for (const auto& p : g.pages)
                if (std::find(p.tools.begin(), p.tools.end(), tool) != p.tools.end()) return &p;
    }
    return nullptr;
}

// The names of a tool's arguments, and of those it requires.
std::pair<std::set<std::string>, std::vector<std::string>> tool_arguments(const json::object& tool) {
    // The names are searched, so they form a set; the required list is walked, so it keeps the
    // schema's order. A tool without an inputSchema leaves both empty.
    std::set<std::string> names;
    std::vector<std::string> required;
    if (const json::object* schema = object_at(tool, "inputSchema")) {
        if (const json::object* props = object_at(*schema, "properties"))
            for (const auto& [name, _] : *props) names.insert(std::string(name));
        if (auto* r = schema->if_contains("required"); r && r->is_array())
            for (const auto& x : r->as_array()) required.push_back(text_of(&x));
    }
    return {std::move(names), std::move(required)};
}

// Where a compiled page and the sources disagree: an endpoint the document lacks, a tool the catalogue lacks,
// an argument line the tool does not take, or an argument the tool requires that the page leaves out.
void record_disagreements(const Sources& sources, std::vector<std::string>& out) {
    for (const auto& p : api_record_pages()) {
        for (const auto& line : p.record.endpoints) {
            auto [method, path] = split_endpoint(line);
            if (!find_endpoint(sources, method, path)) out.push_back("api/" + std::string(p.slug) + ": endpoint " + line);
        }
    }
    for (const auto& p : mcp_record_pages()) {
        const std::string where = "mcp/" + std::string(p.slug) + ": ";
        for (const auto& name : p.record.tools) {
            const auto* tool = find_tool(sources, name);
            if (!tool) {
                // An unknown tool is reported by name alone: without its schema the argument
                // checks have nothing to compare with.
                out.push_back(where + name);
                continue;
            }
            auto [arguments, required] = tool_arguments(*tool);
            std::set<std::string> listed;
            // The parameter lines belong to the record, not to one tool, so they are checked in
            // full against each tool the record names.
            for (const auto& line : p.record.parameters) {
                std::string arg(parameter_name(line));
                listed.insert(arg);
                if (!arguments.contains(arg)) out.push_back(where + "argument " + arg + " of " + name);
            }
            // If a page lists only repo for get_file_upload, which requires repo and uuid, the
            // entry ends in "required argument uuid of get_file_upload not listed".
            for (const auto& arg : required)
                if (!listed.contains(arg)) out.push_back(where + "required argument " + arg + " of " + name + " not listed");
        }
    }
}

}  // namespace

json::object api_record_reference(const Sources& sources, const ApiReferencePage& record) {
    json::array ops;
    for (const auto& line : record.endpoints) {
        auto [method, path] = split_endpoint(line);
        // A line without a matching operation is dropped here; record_disagreements uses the same
        // lookup to report it.
        if (auto f = find_endpoint(sources, method, path)) {
            json::object op = operation_value(sources, *f);
            // The record brings its own example, so the generated one is taken out again.
            op.erase("example");
            ops.emplace_back(std::move(op));
        }
    }
    return json::object{{"operations", std::move(ops)}};
}

json::object mcp_record_reference(const Sources& sources, const McpReferencePage& record) {
    json::array tools;
    for (const auto& name : record.tools) {
        if (const auto* t = find_tool(sources, name)) {
            json::object tool = tool_value(sources, *t);
            tool.erase("example");
            tools.emplace_back(std::move(tool));
        }
    }
    return json::object{{"tools", std::move(tools)}};
}

json::object api_page_value(const Sources& sources, const DocsPage& page) {
    json::array ops;
    for (const auto& id : page.operations)
        if (auto f = find_operation(sources, id)) ops.emplace_back(operation_value(sources, *f));
    // The tools part is the same as for an MCP page, so that object is taken and the operations
    // are added to it.
    json::object out = mcp_page_value(sources, page);
    out["operations"] = std::move(ops);
    return out;
}

json::object mcp_page_value(const Sources& sources, const DocsPage& page) {
    json::array tools;
    for (auto name : page.tools)
        if (const auto* t = find_tool(sources, name)) tools.emplace_back(tool_value(sources, *t));
    return json::object{{"tools", std::move(tools)}};
}

json::object cli_page_value(const Sources& sources, const DocsPage& page) {
    json::value api = nullptr;
    std::string example;
    // The operations come from the API page that api_page names, not from the CLI page itself. If
    // there is no such page, api stays null and only tools can supply an example.
    if (const auto* target = find_page("api", page.api_page)) {
        json::array ops;
        for (const auto& id : target->operations) {
            auto f = find_operation(sources, id);
            if (!f) continue;
            // The first operation that resolves supplies the example. The tool loop below fills it
            // only if it is still empty, so a REST call is preferred to an MCP call.
            if (example.empty()) example = curl_example(sources, *f, *f->op);
            ops.emplace_back(json::object{{"method", upper(f->method)},
                                          {"path", server_path(sources) + std::string(f->path)},
                                          {"summary", text_of(f->op->if_contains("summary"))}});
        }
        api = json::object{{"title", target->title}, {"path", target->path("api")}, {"operations", std::move(ops)}};
    }
    json::array tools;
    for (auto name : page.tools) {
        const auto* t = find_tool(sources, name);
        if (!t) continue;
        // May be null; the tool is then listed with an empty path.
        const auto* on = mcp_page_of(name);
        tools.emplace_back(json::object{
            {"name", name}, {"description", text_of(t->if_contains("description"))}, {"path", on ? on->path("mcp") : std::string()}});
        if (example.empty()) example = mcp_example(sources, *t);
    }
    return json::object{{"command", page.slug}, {"api", std::move(api)}, {"tools", std::move(tools)}, {"example", example}};
}

Coverage coverage(const Sources& sources) {
    Coverage c;
    // Coverage is checked in both directions: names on pages must resolve, then operations and
    // tools must have a page. The second half reads the sets that the page loop fills, so it has
    // to come after it.
    std::set<std::string> documented_ops;
    std::set<std::string, std::less<>> documented_tools;
    for (const auto& s : surfaces()) {
        for (const auto& g : s.groups) {
            for (const auto& p : g.pages) {
                const std::string where = std::string(s.slug) + "/" + std::string(p.slug) + ": ";
                for (const auto& id : p.operations) {
                    if (!find_operation(sources, id)) c.dangling.push_back(where + id);
                    documented_ops.insert(id);
                }
                for (auto t : p.tools) {
                    if (!find_tool(sources, t)) c.dangling.push_back(where + std::string(t));
                    // A tool counts as documented only through an MCP page, while an operation
                    // counts from a page of any surface. An API page that names a tool does not
                    // cover it.
                    if (s.slug == "mcp") documented_tools.insert(std::string(t));
                }
                if (s.slug == "cli" && !find_page("api", p.api_page))
                    c.dangling.push_back(where + "no REST page " + std::string(p.api_page));
                // CLI pages are exempt, since they take their operations from the API page checked
                // just above.
                if (p.operations.empty() && p.tools.empty() && s.slug != "cli") c.dangling.push_back(where + "documents nothing");
            }
        }
    }
    // The compiled records name endpoints and arguments that the page loop does not look at, so
    // their mismatches are added to the same list here.
    record_disagreements(sources, c.dangling);
    each_operation(sources, [&](const Found& f) {
        std::string id = text_of(f.op->if_contains("operationId"));
        if (!documented_ops.contains(id)) c.operations_without_page.push_back(id);
    });
    for (const auto& t : sources.tools) {
        // An entry that is not an object or has no name becomes "", so the list can hold empty
        // strings. The same goes for operations without an operationId above.
        std::string name = t.is_object() ? text_of(t.as_object().if_contains("name")) : "";
        if (!documented_tools.contains(name)) c.tools_without_page.push_back(name);
    }
    return c;
}

}  // namespace web::docs
