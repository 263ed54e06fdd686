#pragma once
// A history of 600 commits for the suites that walk a path's history: the root adds root-only.txt, every
// commit changes counter.txt and every third one every3.txt; committer times rise by a minute, so the walk's
// order is the linear one. Written into the empty bare repository `dir` with git fast-import.
#include <fstream>
#include <string>

#include "vtest/git_cli.hpp"

namespace deep_history {

inline void make(const std::string& dir) {
    std::string stream;
    for (int i = 0; i < 600; ++i) {
        stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\n";
        const std::string when = std::to_string(1700000000 + 60 * i) + " +0000";
        stream += "author Ann <ann@example.com> " + when + "\ncommitter Ann <ann@example.com> " + when + "\n";
        const std::string message = "Step " + std::to_string(i) + "\n";
        stream += "data " + std::to_string(message.size()) + "\n" + message;
        if (i > 0) stream += "from :" + std::to_string(i) + "\n";
        auto file = [&](const std::string& path, const std::string& text) {
            stream += "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        };
        if (i == 0) file("root-only.txt", "from the start\n");
        file("counter.txt", std::to_string(i) + "\n");
        if (i % 3 == 0) file("every3.txt", std::to_string(i) + "\n");
    }
    vtest::TempDir tmp;
    const std::string input = tmp / "stream";
    {
        std::ofstream out(input, std::ios::binary);
        out << stream;
    }
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(dir) + " fast-import --quiet < " + vtest::git_cli::quote(input));
}

}  // namespace deep_history
