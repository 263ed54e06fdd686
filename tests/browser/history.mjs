// The start the scenarios that push a history share: a server and Chromium, a person signed up through the
// sign-up page with a token for the API and a public repository of their own (default branch main), and a
// work tree on main to build the repository's history in and push over HTTP with the git client.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp } from "./browser.mjs";

// `label` names the server and the work folder, `user` the username's prefix (the username is made unique),
// `author` the commits' author (and `email` theirs); `repo` is the repository's name and slug.
export async function ownerWithRepository(label, { user, password, author, email = `${user}@example.com`, repo }) {
  const server = await startServer(label);
  const browser = await launch();
  const work = mkdtempSync(join(tmpdir(), `voskarn-browser-${label}-`));
  const git = gitClient({ home: work, name: author, email });
  const tree = join(work, "w");
  const owner = uniqueName(user);
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  const call = server.client(await server.tokenFor(owner, password, "browser"));
  await call("POST", `/users/${owner}/repos`, { name: repo.name, slug: repo.slug, visibility: "public", default_branch: "main" }, 201);
  git(work, "init", "-q", "-b", "main", tree);
  return {
    server, browser, work, git, tree, owner, password, call,
    // The repository's REST scope.
    scope: `/users/${owner}/repos/${repo.slug}`,
    // Writes `files` (path: text) into the work tree and commits them all; the new commit's id.
    commit(files, message) {
      for (const [path, text] of Object.entries(files)) {
        mkdirSync(dirname(join(tree, path)), { recursive: true });
        writeFileSync(join(tree, path), text);
      }
      git(tree, "add", "-A");
      git(tree, "commit", "-qm", message);
      return git(tree, "rev-parse", "HEAD");
    },
    // Pushes `refs` to the repository as its owner.
    push(...refs) {
      git(tree, "push", "-q", server.gitUrl(`/${owner}/${repo.slug}.git`, owner, password), ...refs);
    },
    async close() {
      await browser.close();
      await server.stop();
      rmSync(work, { recursive: true, force: true });
    },
  };
}
