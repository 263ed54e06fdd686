// The repository pages in a real browser: from the repository's files into a directory, a file, its history,
// the ref picker to a tag and a zip download; axe finds no serious violation on the way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, watchedPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let owner;

before(async () => {
  server = await startServer("repo");
  browser = await launch();
  owner = uniqueName("rita");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, "rita password");
  await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
  await context.close();
  // The repository made over the API, its bare repository then filled by the fixture script.
  const { uuid } = await server.createUserRepo(owner, "rita password", { name: "Tools", slug: "tools" });
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, uuid.slice(0, 3), uuid)]);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("browse into a directory, a file, its history, a tag, and download a zip", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto(`/${owner}/tools/files`);
    await page.getByRole("heading", { name: "README.md" }).waitFor();
    assert.deepEqual(await seriousViolations(page), []);

    await page.locator('a[data-path="docs"]').click();
    await page.waitForURL(/path=docs$/);
    await page.getByRole("navigation", { name: "Path" }).getByText("docs").waitFor();

    await page.locator('a[data-path="docs/setup.md"]').click();
    await page.waitForURL(/path=docs%2Fsetup\.md$/);
    await page.locator("#L1").waitFor();
    assert.match(await page.locator("#L1").innerText(), /# Setup/);
    assert.deepEqual(await seriousViolations(page), []);

    await page.getByRole("link", { name: "History" }).first().click();
    await page.waitForURL(/\/files\/history\?/);
    const summaries = await page.locator("[data-commit] span:not(.ms-auto)").allInnerTexts();
    assert.deepEqual(summaries, ["Add the tree of samples"]);
    assert.deepEqual(await seriousViolations(page), []);

    // The ref picker: open it, narrow it to tags starting with v, and go to v0.1 at the same path.
    await page.locator("[data-ref-picker] > summary").click();
    await page.getByLabel("Find a branch or tag").fill("v0");
    await page.waitForFunction(() => document.querySelectorAll("#ref-options a[data-ref]").length === 1);
    assert.deepEqual(await page.locator("#ref-options a[data-ref]").evaluateAll((as) => as.map((a) => a.dataset.ref)),
                     ["refs/tags/v0.1"]);
    await page.locator('#ref-options a[data-ref="refs/tags/v0.1"]').click();
    await page.waitForURL(/ref=refs%2Ftags%2Fv0\.1/);
    // docs/setup.md did not exist at v0.1: the explorer goes to the root and says so.
    await page.getByText("That path does not exist at tag v0.1").waitFor();
    assert.deepEqual(await page.locator("a[data-path]").allInnerTexts(), ["first.txt"]);

    const downloaded = page.waitForEvent("download");
    await page.locator('a[data-download="zip"]').click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), "tools-refs-tags-v0.1.zip");
    const saved = join(await download.path());
    const listing = execFileSync("unzip", ["-Z1", saved], { encoding: "utf8" }).split("\n").filter(Boolean);
    assert.deepEqual(listing, ["tools/", "tools/first.txt"]);
  } finally {
    await context.close();
  }
});

test("the code pages at a branch and the lists are accessible, in the default and a dark theme", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    for (const theme of ["voskarn", "darkly"]) {
      for (const path of [`/${owner}/tools`, `/${owner}/tools/branches/main`, `/${owner}/tools/branches/main/blob/src/main.c`,
                          `/${owner}/tools/branches`, `/${owner}/tools/tags`, `/${owner}/tools/files?path=img/logo.png`,
                          `/${owner}/tools/files?path=vendor/lib`, `/${owner}/tools/files?path=src/main.c`,
                          `/${owner}/tools/branches/main/blob/big.txt`]) {
        const url = `${path}${path.includes("?") ? "&" : "?"}theme=${theme}`;
        const answer = await page.goto(url);
        assert.equal(answer.status(), 200, url);
        assert.deepEqual(await seriousViolations(page), [], url);
      }
      const missing = await page.goto(`/${owner}/tools/files/nosuchref?theme=${theme}`);
      assert.equal(missing.status(), 404);
      assert.deepEqual(await seriousViolations(page), [], `error page in ${theme}`);
    }
  } finally {
    await context.close();
  }
});

test("the file view says what it shows, and Escape closes the ref picker", async () => {
  const { context, page, problems } = await watchedPage(browser, server.base);
  try {
    await page.goto(`/${owner}/tools/files?path=src/main.c`);
    assert.equal(await page.locator("[data-language]").innerText(), "C");
    assert.doesNotMatch(await page.locator(".code-view-header").innerText(), /mode/);
    // Lines as tall as the code's own text, not padded table rows.
    const heights = await page.locator(".code-lines tr").evaluateAll((rows) => rows.slice(1, -1).map((r) => r.getBoundingClientRect().height));
    for (const h of heights) assert.ok(h < 22, `line height ${h}`);

    const picker = page.locator("[data-ref-picker]");
    await picker.locator("summary").click();
    await page.getByLabel("Find a branch or tag").focus();
    await page.keyboard.press("Escape");
    assert.equal(await picker.evaluate((d) => d.open), false);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "SUMMARY");
    // The filter still works through htmx under the page's policy.
    await picker.locator("summary").click();
    await page.getByLabel("Find a branch or tag").fill("feature");
    await page.waitForFunction(() => document.querySelectorAll("#ref-options a[data-ref]").length === 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
