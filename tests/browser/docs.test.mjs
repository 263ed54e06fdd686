// The documentation in a real browser: walking the navigation from the docs home, one page of each reference
// surface, the single-upload pages of the three surfaces, the guides, the workflow skill with its SKILL.md
// download, and axe on every kind of docs page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

import { startServer } from "../js/harness.mjs";
import { launch, inNewContext, seriousViolations } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("docs");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const scenario = (fn) => inNewContext(browser, server.base, fn);

async function checkAxe(page, include) {
  assert.deepEqual(await seriousViolations(page, include), [], page.url());
}

const docsNav = (page) => page.getByRole("navigation", { name: "Documentation" });
// The page's own content, beside the documentation navigation.
const docsBody = (page) => page.locator(".docs-body");

test("a reader walks the navigation through every surface and downloads the workflow skill", async () => {
  await scenario(async (page) => {
    await page.goto("/docs");
    await page.getByRole("heading", { name: "Documentation", level: 1 }).waitFor();
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "Guides overview" }).click();
    await page.waitForURL("**/docs/guides");
    await docsBody(page).getByRole("link", { name: "Lease locks and ownership" }).click();
    await page.waitForURL("**/docs/guides/locks");
    assert.equal(await docsNav(page).locator('[aria-current="page"]').innerText(), "Lease locks and ownership");
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "API overview" }).click();
    await page.waitForURL("**/docs/api");
    await checkAxe(page);
    await docsBody(page).getByRole("link", { name: "Get file upload", exact: true }).click();
    await page.waitForURL("**/docs/api/get-file-upload");
    await page.getByRole("heading", { name: "Get file upload", level: 1 }).waitFor();
    assert.match(await docsBody(page).innerText(), /GET\s*\/api\/v1\/teams\/\{team_slug\}\/repos\/\{repo_slug\}\/uploads\/\{upload_uuid\}/);
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "CLI overview" }).click();
    await page.waitForURL("**/docs/cli");
    await page.getByText("No command-line client ships with Voskarn.").waitFor();
    await docsBody(page).getByRole("link", { name: "get-thread-tree" }).click();
    await page.waitForURL("**/docs/cli/get-thread-tree");
    await docsBody(page).getByRole("link", { name: "get_thread_context" }).click();
    await page.waitForURL("**/docs/mcp/get-thread-context");
    await page.getByRole("heading", { name: "get_thread_context", level: 1 }).waitFor();
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "MCP overview" }).click();
    await page.waitForURL("**/docs/mcp");
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "Theme specimen" }).click();
    await page.waitForURL("**/docs/theme");
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "Work overview" }).click();
    await page.waitForURL("**/docs/work");
    await checkAxe(page);

    await docsNav(page).getByRole("link", { name: "Skills overview" }).click();
    await page.waitForURL("**/docs/skills");
    await checkAxe(page);
    await docsBody(page).getByRole("link", { name: "thread workflow skill" }).click();
    await page.waitForURL("**/docs/skills/voskarn-workflow-skill.md");
    await page.getByRole("heading", { name: "voskarn Thread Workflow Skill", level: 1 }).waitFor();
    await checkAxe(page);

    const downloading = page.waitForEvent("download");
    await page.getByRole("link", { name: "Download SKILL.md" }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), "SKILL.md");
    const text = await readFile(await download.path(), "utf8");
    const front = text.match(/^---\nname: ([a-z0-9-]+)\ndescription: (.+)\n---\n/);
    assert.ok(front, text.slice(0, 200));
    assert.equal(front[1], "voskarn-thread-workflow");
    assert.doesNotMatch(text, /voskarn-cli|voskarn-work/);
  });
});

test("a reader follows a single-upload command to its REST and MCP pages and finds each page's own words", async () => {
  await scenario(async (page) => {
    await page.goto("/docs/cli/create-file-upload");
    await page.getByRole("heading", { name: "create-file-upload", level: 1 }).waitFor();
    const cli = docsBody(page);
    await cli.getByText("No command-line client ships with Voskarn.").waitFor();
    const help = await cli.locator("[data-help-output]").innerText();
    assert.equal(help.split("\n")[0], "Upload a local file to a repo.");
    assert.match(help, /Usage: voskarn-cli create-file-upload \[OPTIONS\] --file <FILE> <REPO>/);
    await cli.getByText("Reads the file from disk and sends it as multipart form data.").waitFor();
    await checkAxe(page);

    await cli.getByRole("link", { name: "Create file upload" }).click();
    await page.waitForURL("**/docs/api/create-file-upload");
    const api = docsBody(page);
    await api.getByText("Upload a file into a repo as multipart form data.").waitFor();
    assert.deepEqual(await api.locator("[data-badge]").allInnerTexts(), ["Authenticated", "Repo scoped"]);
    assert.deepEqual(await api.locator("[data-errors] li").allInnerTexts(), [
      "400 Bad Request for malformed multipart payloads or invalid upload size.",
      "403 Forbidden when the caller cannot manage uploads in the repo.",
      "404 Not Found when the repo does not exist.",
    ]);
    assert.equal(await api.locator("[data-request-items] li").count(), 3);
    assert.match(await api.locator("[data-example]").innerText(), /--form "description=Build screenshot"/);
    // The API description's own table of the same route stands beside the page's words.
    await api.getByRole("heading", { name: "In the API description" }).waitFor();
    await api.locator("code", { hasText: "createTeamRepoUpload" }).waitFor();
    await checkAxe(page);

    await page.goBack();
    await page.waitForURL("**/docs/cli/create-file-upload");
    await docsBody(page).getByRole("link", { name: "create_file_upload" }).click();
    await page.waitForURL("**/docs/mcp/create-file-upload");
    const mcp = docsBody(page);
    await page.getByRole("heading", { name: "create_file_upload", level: 1 }).waitFor();
    const parameters = await mcp.locator("[data-parameters] li").allInnerTexts();
    assert.deepEqual(parameters.map((line) => line.split(":")[0]), ["repo", "filename", "content_base64", "description", "content_type"]);
    const example = await mcp.locator("[data-example]").innerText();
    assert.equal(example.split("\n").length, 18);
    assert.match(example, /"name": "create_file_upload"/);
    await mcp.getByText("The tool returns the same upload resource as the REST API.").waitFor();
    await checkAxe(page);
  });
});

test("the docs pages look right narrow and in a dark theme", async () => {
  await scenario(async (page) => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto("/docs/api/create-pull?theme=darkly");
    await page.getByRole("heading", { name: "Create pull", level: 1 }).waitFor();
    // The navbar and its buttons are the layout's; the documentation's own part is judged here.
    await checkAxe(page, ".docs");
    const overflows = () => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    assert.equal(await overflows(), false);
    // The long help and example lines of a compiled page scroll inside their boxes.
    await page.goto("/docs/cli/create-file-upload");
    await checkAxe(page, ".docs");
    assert.equal(await overflows(), false);
    await page.goto("/docs/guides/feature-delivery");
    await checkAxe(page, ".docs");
  });
});

test("no documentation page links anywhere broken", async () => {
  await scenario(async (page) => {
    const seen = new Set(["/docs"]);
    const todo = ["/docs"];
    const checked = new Map();
    while (todo.length) {
      const path = todo.shift();
      const answer = await page.request.get(path);
      assert.equal(answer.status(), 200, path);
      const html = await answer.text();
      for (const m of html.matchAll(/href="([^"]*)"/g)) {
        let link = m[1].replaceAll("&#x2f;", "/").replaceAll("&amp;", "&");
        if (!link.startsWith("/") || link.startsWith("//") || link.includes("theme=")) continue;
        link = link.split("#")[0];
        if (link.startsWith("/docs") && !link.includes("?")) {
          if (!seen.has(link)) {
            seen.add(link);
            todo.push(link);
          }
        } else if (!checked.has(link)) {
          checked.set(link, (await page.request.get(link)).status());
        }
      }
    }
    assert.ok(seen.size >= 227, `${seen.size} pages`);
    for (const [link, status] of checked) assert.equal(status, 200, link);
  });
});
