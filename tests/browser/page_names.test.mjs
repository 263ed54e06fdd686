// What assistive technology and a phone make of a few pages: each code block and table a page shows is a
// region with a name of its own (a screen reader's list of regions tells them apart), an upload stored without
// a file name still has a link that says what it is, and the Quartz theme keeps its pages inside a phone's
// screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import AxeBuilder from "@axe-core/playwright";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signedInPage } from "./browser.mjs";

let server;
let browser;
let owner;
let call;
let token;
const password = "nadia password";

before(async () => {
  server = await startServer("page-names");
  browser = await launch();
  owner = uniqueName("nadia");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  token = await server.tokenFor(owner, password);
  call = server.client(token);
  await call("POST", `/users/${owner}/repos`, { name: "Notes", slug: "notes", visibility: "public", default_branch: "main" }, 201);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const signedIn = () => signedInPage(browser, server.base, owner, password);

// The violations of the named axe rules on the page, one line each.
async function violations(page, rules) {
  const results = await new AxeBuilder({ page }).withRules(rules).analyze();
  return results.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("every code block and table of a thread is a region named apart from the others", async () => {
  const fence = "```";
  const body = [
    "Two ways to greet:", "", `${fence}python`, "print('hi')", fence, "", `${fence}sh`, "echo hi", fence, "",
    "| Way | Word |", "|--|--|", "| python | hi |", "", "| Other | Word |", "|--|--|", "| sh | hi |", "",
    `${fence}`, "same start", fence,
  ].join("\n");
  const thread = await call("POST", `/users/${owner}/repos/notes/threads`, { title: "Greetings", body }, 201);
  await call("POST", `/users/${owner}/repos/notes/threads/${thread.number}/replies`, {
    kind: "comment", body: `Mine:\n\n${fence}\nsame start\nbut more\n${fence}\n\n${fence}python\nprint('bye')\n${fence}\n`,
  }, 201);
  const { context, page } = await signedIn();
  try {
    await page.goto(`/${owner}/notes/threads/${thread.number}`);
    const names = await page.locator(".markdown-body [role=region]").evaluateAll((all) => all.map((e) => e.getAttribute("aria-label")));
    assert.equal(names.length, 7, names.join(" | "));
    assert.equal(new Set(names).size, names.length, `no two regions share a name: ${names.join(" | ")}`);
    assert.ok(names.includes("Code block 1, python: print('hi')"), names.join(" | "));
    assert.ok(names.includes("Table 2: Other, Word"), names.join(" | "));
    assert.deepEqual(await violations(page, ["landmark-unique", "region", "scrollable-region-focusable"]), []);
  } finally {
    await context.close();
  }
});

test("an upload stored without a file name has a link that says what it is", async () => {
  // A file part whose name is empty, as a client may send it (a browser's FormData would name it "blob").
  const boundary = "----names-boundary";
  const body = [`--${boundary}`, 'Content-Disposition: form-data; name="file"; filename=""', "Content-Type: text/plain", "",
    "no name at all", `--${boundary}--`, ""].join("\r\n");
  const answer = await fetch(`${server.api}/users/${owner}/repos/notes/uploads`, {
    method: "POST", body, headers: { authorization: `Bearer ${token}`, "content-type": `multipart/form-data; boundary=${boundary}` },
  });
  const made = await answer.json();
  assert.equal(answer.status, 201, JSON.stringify(made));
  assert.equal(made.filename, "");
  const { context, page } = await signedIn();
  try {
    for (const path of [`/${owner}/notes/uploads`, `/${owner}/notes/uploads/${made.uuid}/edit`]) {
      await page.goto(path);
      const link = page.locator(`a[href*="${made.uuid}"][download]`);
      assert.equal((await link.innerText()).trim(), "Unnamed file", path);
      assert.deepEqual(await violations(page, ["link-name"]), [], path);
    }
  } finally {
    await context.close();
  }
});

test("the Quartz theme keeps the pages inside a phone's screen", async () => {
  const { context, page } = await signedIn();
  try {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto("/docs?theme=quartz");
    for (const path of ["/docs", "/profile/timers/new", "/profile", `/${owner}/notes/uploads/new`]) {
      await page.goto(path);
      assert.match(await page.locator('link[rel="stylesheet"]').first().getAttribute("href"), /quartz/);
      const wide = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        screen: window.innerWidth,
        past: [...document.querySelectorAll("body *")]
          .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && !e.closest(".table-responsive"))
          .slice(0, 6).map((e) => `${e.tagName}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`),
      }));
      assert.deepEqual(wide, { page: 390, screen: 390, past: [] }, path);
    }
  } finally {
    await context.close();
  }
});
