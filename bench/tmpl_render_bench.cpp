// Renders a page-sized template (a layout, a child page, a table of 200 rows through filters and a macro)
// and reports renders per second.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "tmpl/environment.hpp"

namespace {

// The child page replaces the title and body blocks and reaches the default title through super(),
// so the page title ends in "voskarn". The context has no footer, so that line goes through
// default('').
constexpr const char* kLayout = R"(<!doctype html>
<html lang="en">
<head><title>{% block title %}voskarn{% endblock %}</title></head>
<body>
<nav>{% for link in nav %}<a href="{{ link.href }}"{% if link.active %} class="active"{% endif %}>{{ link.label }}</a>{% endfor %}</nav>
<main>{% block body %}{% endblock %}</main>
<footer>{{ footer|default('') }}</footer>
</body>
</html>
)";

// With 200 rows the else branch of the loop never runs. Titles are 38 to 40 characters long, so
// they reach the limit of truncate(40) without passing it.
constexpr const char* kPage = R"({% extends "layout.html" %}
{% import "macros.html" as m %}
{% block title %}{{ repo.name|title }} - pulls - {{ super() }}{% endblock %}
{% block body %}
<h1>{{ repo.owner }}/{{ repo.name }}</h1>
<table>
{% for row in rows %}
<tr class="{{ loop.cycle('odd', 'even') }}">
  <td>{{ loop.index }}</td>
  <td>{{ m.badge(row.state) }}</td>
  <td><a href="/teams/{{ repo.owner }}/{{ repo.name }}/pulls/{{ row.number }}">{{ row.title|truncate(40) }}</a></td>
  <td>{{ row.author|lower }}{% if row.labels %} [{{ row.labels|join(', ') }}]{% endif %}</td>
  <td>{{ row.comments|default(0) }} comments{% if row.draft %} (draft){% endif %}</td>
</tr>
{% else %}
<tr><td>No pulls.</td></tr>
{% endfor %}
</table>
<p>{{ rows|length }} pulls, {{ rows|selectattr('draft')|list|length }} drafts</p>
{% endblock %}
)";

constexpr const char* kMacros = R"({% macro badge(state) %}<span class="badge badge-{{ state }}">{{ state|upper }}</span>{% endmacro %})";

// Rows vary by the remainder of i, so every render takes both sides of the label and draft
// conditions. Row i = 15, for instance, is number 16 with both labels, by Mira, open, with 1
// comment and no draft mark; i = 1 has an empty label list. One row in ten is a draft, 20 in all.
tmpl::Value context() {
    boost::json::array rows;
    for (int i = 0; i < 200; ++i) {
        boost::json::array labels;
        if (i % 3 == 0) labels.emplace_back("bug");
        if (i % 5 == 0) labels.emplace_back("needs <review>");
        rows.push_back(boost::json::object{{"number", i + 1},
                                           {"title", "Make the thing number " + std::to_string(i) + " faster & safer"},
                                           {"author", i % 2 ? "Mira" : "Jo"},
                                           {"state", i % 4 ? "open" : "merged"},
                                           {"labels", labels},
                                           {"comments", i % 7},
                                           {"draft", i % 10 == 0}});
    }
    boost::json::array nav;
    // Only "Pulls" starts with P, so one link of the four is active.
    for (const char* label : {"Code", "Pulls", "Threads", "Settings"})
        nav.push_back(boost::json::object{{"href", std::string("/x/") + label}, {"label", label}, {"active", label[0] == 'P'}});
    return tmpl::Value::from_json(boost::json::value(
        boost::json::object{{"repo", boost::json::object{{"owner", "core"}, {"name", "api"}}}, {"rows", rows}, {"nav", nav}}));
}

void BM_RenderPage(benchmark::State& state) {
    tmpl::Environment env;
    (void)env.add_template("layout.html", kLayout);
    (void)env.add_template("page.html", kPage);
    (void)env.add_template("macros.html", kMacros);
    // The context is built and the template fetched before the loop, so neither counts towards the
    // time of a render.
    tmpl::Value ctx = context();
    auto tpl = env.get_template("page.html");
    if (!tpl) {
        state.SkipWithError(tpl.error().display().c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto html = tpl->render(ctx);
        if (!html) {
            state.SkipWithError(html.error().display().c_str());
            // After SkipWithError the loop has to be left explicitly.
            return;
        }
        // The context stays the same throughout, so the size of the last render serves for the
        // page_bytes counter.
        bytes = html->size();
        benchmark::DoNotOptimize(html);
    }
    // kIsRate divides the count by the elapsed time: 500 iterations in 2 seconds show as 250.
    state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
