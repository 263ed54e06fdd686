// The skill pages in a real browser, end to end: a team owner writes a team skill from the three-field form,
// edits it, downloads its SKILL.md through the REST API with a token made on the profile pages (the text is
// the one the edit page shows), and deletes it, after which REST no longer finds it. axe checks every skill
// page on the way, under the pages' content security policy, narrow and in a dark theme too.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, noSeriousViolations, createTeam, describedBy } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("skills");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("a team owner creates, edits, downloads and deletes a team skill", async () => {
  const name = uniqueName("sol");
  const team = uniqueName("guild");
  const { context, page, problems } = await watchedPage(browser, server.base);
  try {
    await signUp(page, name, "skill secret");
    await page.waitForURL("**/profile");

    // A team, then its skills tab, empty.
    await createTeam(page, "The Guild", team);
    await page.getByRole("navigation", { name: "Team" }).getByRole("link", { name: "Skills" }).click();
    await page.locator("[data-empty]").waitFor();
    await noSeriousViolations(page, "skill list (empty)");

    // A name that is no slug is refused with what was typed kept; then the skill is created.
    await page.getByRole("link", { name: "New skill" }).click();
    await noSeriousViolations(page, "new skill page");
    await page.getByLabel("Name", { exact: true }).fill("Release Notes");
    await page.getByLabel("Description").fill("Write the release notes of a tag");
    await page.getByLabel("Instructions").fill("1. Read the log.\n2. Group the changes.\n");
    await page.getByRole("button", { name: "Create skill" }).click();
    // Said over the form and beside the name, which it describes.
    const refusal = "Skill name must be 1-64 lowercase kebab-case characters";
    await page.locator("#page-error").getByText(refusal).waitFor();
    const nameField = page.getByLabel("Name", { exact: true });
    assert.equal(await nameField.getAttribute("aria-invalid"), "true");
    assert.match(await describedBy(nameField), new RegExp(refusal));
    assert.equal(await page.getByLabel("Description").inputValue(), "Write the release notes of a tag");
    await page.getByLabel("Name", { exact: true }).fill("release-notes");
    await page.getByRole("button", { name: "Create skill" }).click();
    await page.getByText("Skill created.").waitFor();
    await noSeriousViolations(page, "skill edit page");
    const editUrl = new URL(page.url());
    assert.match(editUrl.pathname, /^\/profile\/teams\/[0-9a-f-]{36}\/skills\/[0-9a-f-]{36}$/);

    // The instructions previewed, then changed and saved.
    await page.getByRole("button", { name: "Preview" }).click();
    await page.getByRole("region", { name: "Preview" }).getByText("Group the changes.").waitFor();
    await page.getByLabel("Description").fill("Write the notes of a release tag");
    await page.getByLabel("Instructions").fill("1. Read the log.\n2. Group the changes.\n3. Thank the authors.\n");
    await page.getByRole("button", { name: "Save skill" }).click();
    await page.getByText("Skill updated.").waitFor();
    assert.equal(await page.getByLabel("Description").inputValue(), "Write the notes of a release tag");
    await page.locator("summary", { hasText: "SKILL.md" }).click();
    const shown = await page.locator("[data-skill-content]").textContent();
    assert.equal(
      shown,
      '---\nname: release-notes\ndescription: "Write the notes of a release tag"\n---\n\n1. Read the log.\n2. Group the changes.\n3. Thank the authors.\n',
    );

    // The list shows it, also narrow and dark.
    await page.getByRole("navigation", { name: "Breadcrumb" }).getByRole("link", { name: "Skills" }).click();
    await page.locator('[data-skill="release-notes"]').waitFor();
    await noSeriousViolations(page, "skill list");
    await page.setViewportSize({ width: 390, height: 800 });
    await noSeriousViolations(page, "skill list, narrow");
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.goto(editUrl.pathname + "?theme=darkly");
    await noSeriousViolations(page, "skill edit page, dark", "main");
    await page.goto(editUrl.pathname + "?theme=voskarn");

    // Its SKILL.md through REST, with a token made on the profile pages.
    await page.goto("/profile/tokens/new");
    await page.getByLabel("Token name").fill("skill reader");
    await page.getByRole("button", { name: "Create token" }).click();
    await page.getByText("API token created.").waitFor();
    const token = await page.locator("[data-created-token]").inputValue();
    const rest = server.rest(token);
    const download = await rest("GET", `/teams/${team}/skills/release-notes`);
    assert.equal(download.status, 200);
    const body = await download.json();
    assert.equal(body.content, shown);
    assert.equal(body.slug, "release-notes");

    // Deleting asks first; then the list is empty again and REST no longer finds it.
    await page.goto(editUrl.pathname);
    await page.locator("summary", { hasText: "Delete" }).click();
    await page.getByRole("button", { name: "Delete skill release-notes now" }).click();
    await page.getByText("Skill permanently deleted.").waitFor();
    assert.equal(new URL(page.url()).pathname, editUrl.pathname.replace(/\/[0-9a-f-]{36}$/, ""));
    await page.locator("[data-empty]").waitFor();
    assert.equal((await rest("GET", `/teams/${team}/skills/release-notes`)).status, 404);

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
