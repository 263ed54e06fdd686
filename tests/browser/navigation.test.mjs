// The ways between pages, by clicking only from the home page: the person's repositories, a repository's Files
// page, its clone URL copied with the button and cloned with git, the Commits tab, and the documentation from
// the footer on to its API and MCP references.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServer, freePort, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let owner;
const password = "nina password";

before(async () => {
  const port = await freePort();
  server = await startServer("navigation", { args: ["--git-base-url", `http://127.0.0.1:${port}/`], port });
  browser = await launch();
  owner = uniqueName("nina");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password);
  await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
  await context.close();
  // The repository made over the API, its bare repository then filled by the fixture script.
  const { uuid } = await server.createUserRepo(owner, password, { name: "Tools", slug: "tools" });
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, uuid.slice(0, 3), uuid)]);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("from the home page to the files, a clone, the commits and the docs by clicking", async () => {
  const { context, page } = await newPage(browser, server.base);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
  const work = mkdtempSync(join(tmpdir(), "voskarn-clone-"));
  try {
    await page.goto("/signin");
    await page.getByLabel("Email or username").fill(owner);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL((url) => url.pathname === "/");

    // Home → the profile → its repositories → the repository's settings → the repository.
    await page.locator("[data-current-user]").click();
    await page.waitForURL((url) => url.pathname === "/profile");
    const profileNav = page.getByRole("navigation", { name: "Profile" });
    assert.equal(await profileNav.locator('[aria-current="page"]').innerText(), "Account");
    await profileNav.getByRole("link", { name: "Repositories" }).click();
    await page.waitForURL((url) => url.pathname === "/profile/repos");
    assert.equal(await profileNav.locator('[aria-current="page"]').innerText(), "Personal repositories");
    await page.getByRole("link", { name: "Tools" }).click();
    await page.waitForURL(/\/profile\/repos\/[0-9a-f-]+$/);
    await page.getByRole("link", { name: `/${owner}/tools` }).click();
    await page.waitForURL((url) => url.pathname === `/${owner}/tools`);

    // The repository's home shows the clone URL too; Files is a click away and marked as the current tab.
    const repoNav = page.getByRole("navigation", { name: "Repository" });
    assert.equal(await repoNav.locator('[aria-current="page"]').innerText(), "Threads");
    await page.getByLabel("Clone over HTTP").waitFor();
    await repoNav.getByRole("link", { name: "Files", exact: true }).click();
    await page.waitForURL((url) => url.pathname === `/${owner}/tools/files`);
    assert.equal(await repoNav.locator('[aria-current="page"]').innerText(), "Files");
    assert.deepEqual(await seriousViolations(page), []);

    // The copy button puts the field's URL on the clipboard; git clones from it.
    const field = page.getByLabel("Clone over HTTP");
    const shown = await field.inputValue();
    assert.equal(await field.getAttribute("readonly"), "");
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, shown);
    assert.match(copied, new RegExp(`^${server.base}/${owner}/tools\\.git$`));
    gitClient({ home: work })(work, "clone", "-q", copied, join(work, "tools"));
    assert.equal(readFileSync(join(work, "tools", "first.txt"), "utf8"), "first\n");

    // The Commits tab lists the default branch's history.
    await repoNav.getByRole("link", { name: "Commits" }).click();
    await page.waitForURL((url) => url.pathname === `/${owner}/tools/commits`);
    assert.equal(await repoNav.locator('[aria-current="page"]').innerText(), "Commits");
    await page.getByText("Touch notes").first().waitFor();
    assert.deepEqual(await seriousViolations(page), []);

    // The footer leads to the documentation, and on to its API and MCP references.
    const footer = page.locator("footer");
    await footer.getByRole("link", { name: "Documentation" }).click();
    await page.waitForURL((url) => url.pathname === "/docs");
    await page.locator("footer").getByRole("link", { name: "API" }).click();
    await page.waitForURL((url) => url.pathname === "/docs/api");
    await page.locator("footer").getByRole("link", { name: "MCP" }).click();
    await page.waitForURL((url) => url.pathname === "/docs/mcp");
    assert.deepEqual(await seriousViolations(page), []);
  } finally {
    rmSync(work, { recursive: true, force: true });
    await context.close();
  }
});
