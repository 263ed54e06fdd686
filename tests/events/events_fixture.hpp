#pragma once
// Fixture of the event suites: a test world per test (its own database, an AppState over it with the real
// templates directory and a base URL under a path) and the world's builders in the forms these suites use.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "vtest/world.hpp"
#include "tmpl/environment.hpp"
#include "web/templates.hpp"

namespace evtest {

using boost::asio::awaitable;

// Captures warnings written through the default logger while it lives.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

class EventsTest : public vtest::WorldTest {
protected:
    void SetUp() override {
        vtest::WorldTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(state().set_base_url("https://forge.example/app/"));
        // The server renders events with the pages' environment and its filters: so do these suites.
        state().templates = real_templates();
    }

public:
    static std::shared_ptr<tmpl::Environment> real_templates() {
        std::shared_ptr<tmpl::Environment> env = web::templates::build_template_env(boost::urls::url("https://forge.example/app/"));
        env->set_loader(tmpl::path_loader(std::string(VOSKARN_SOURCE_DIR) + "/templates"));
        return env;
    }

protected:
    awaitable<models::User> user(std::string_view name) { return world().co_user(name); }
    awaitable<models::Team> team(std::string_view slug) { return world().co_team(slug); }
    awaitable<models::Team> inactive_team(std::string_view slug) { return world().co_team(slug, false); }
    awaitable<void> member(const models::Team& t, const models::User& u, models::TeamMemberRole role = models::TeamMemberRole::Member) {
        return world().co_member(t, u, role);
    }
    awaitable<models::Repo> repo(const models::User& creator, std::string_view slug, std::optional<models::TeamId> team = std::nullopt) {
        vtest::RepoOptions options;
        options.team = team;
        co_return co_await world().co_repo(creator, slug, options);
    }
    // A pull from "feature" to "main" of the same repository, titled "Add things".
    awaitable<models::RepoPull> pull(const models::Repo& repo, const models::User& creator,
                                     models::RepoPullVisibility vis = models::RepoPullVisibility::Public) {
        vtest::PullOptions options;
        options.source_ref = "feature";
        options.title = "Add things";
        options.visibility = vis;
        co_return co_await world().co_pull(repo, creator, options);
    }
    awaitable<models::RepoThread> thread(const models::Repo& repo, const models::User& creator, std::string_view title = "Broken build") {
        return world().co_thread(repo, creator, title);
    }
};

}  // namespace evtest
