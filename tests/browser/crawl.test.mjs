// Every link of the site answers, as an anonymous visitor, a user and staff: a crawl over a small world (see
// crawl.mjs) from each role's entry pages finds no same-origin link that answers 4xx or 5xx, other than links
// into a private repository the role may not read. CRAWL_REPORT=1 prints the figures of each role.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer, freePort } from "../js/harness.mjs";
import { launch, uniqueName } from "./browser.mjs";
import { buildWorld, crawl, describe } from "./crawl.mjs";

let server;
let browser;
let world;
let names;

before(async () => {
  // The site's own address names the port, so the feeds' absolute links are crawled as the site's own.
  const port = await freePort();
  const address = `http://127.0.0.1:${port}/`;
  server = await startServer("crawl", { args: ["--git-base-url", address], port, baseUrl: address });
  browser = await launch();
  names = { ann: uniqueName("ann"), bob: uniqueName("bob"), sid: uniqueName("sid"), team: uniqueName("crew") };
  world = await buildWorld(server, browser, names);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("no link answers 4xx or 5xx for an anonymous visitor, a user, a team member or staff", async (t) => {
  const roles = [
    { role: "anonymous" },
    { role: "user", user: names.ann },
    { role: "member", user: names.bob },
    { role: "staff", user: names.sid, staff: true },
  ];
  const results = await Promise.all(roles.map((r) => crawl(server, browser, world, r)));
  for (const r of results) assert.ok(r.pages > 10, `${r.role} reached pages`);
  // The private repositories among the entries are refused to those who may not read them, and set apart.
  const refusedTo = (role) => results.find((r) => r.role === role).refused.map((f) => new URL(f.url).pathname).sort();
  assert.deepEqual(refusedTo("anonymous"), [`/${names.ann}/secret`, `/teams/${names.team}/vault`]);
  assert.deepEqual(refusedTo("member"), [`/${names.ann}/secret`]);
  for (const r of results) {
    t.diagnostic(`${r.role}: ${r.pages} pages, ${r.occurrences} links on them, ${r.links} distinct links asked for (${r.htmx} htmx, ` +
      `${r.themes} theme links, ${r.capped} shapes at the cap), ${r.failures.length} answering 4xx or 5xx, ` +
      `${r.refused.length} refused as private`);
    if (process.env.CRAWL_REPORT) {
      for (const line of describe(r)) t.diagnostic(`  ${line}`);
      for (const shape of r.cappedShapes) t.diagnostic(`  at the cap: ${shape}`);
      for (const f of r.refused) t.diagnostic(`  refused on purpose: ${f.status} ${new URL(f.url).pathname}`);
    }
  }
  assert.deepEqual(results.flatMap(describe), []);
});
