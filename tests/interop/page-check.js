// Loads a --report page in headless Chromium (Debian's, driven by playwright-core) and
// checks it as a person would see it: no console error, no network request attempted
// (all are blocked, and each one tried is counted), every chart's canvas drawn on, and
// the pacing chart's series equal to the --json packet events of the same run. Keeps
// a 1280x800 screenshot.
//
//   node page-check.js PAGE.html RUN.jsonl SHOT.png
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

async function main() {
  const [pagePath, jsonlPath, shotPath] = process.argv.slice(2);
  const problems = [];
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
    timeout: 60000,
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const pageUrl = "file://" + path.resolve(pagePath);
    const requests = [];
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (url === pageUrl) return route.continue();
      requests.push(url);
      return route.abort();
    });
    page.on("request", (r) => { if (r.url() !== pageUrl && !requests.includes(r.url())) requests.push(r.url()); });
    page.on("console", (m) => { if (m.type() === "error") problems.push("console error: " + m.text()); });
    page.on("pageerror", (e) => problems.push("page error: " + e.message));
    const t0 = Date.now();
    await page.goto(pageUrl, { waitUntil: "load", timeout: 30000 });
    await page.waitForFunction(() => window.pacelens && window.pacelens.ready, null, { timeout: 30000 });
    const renderMs = Date.now() - t0;
    if (requests.length) problems.push("network requests attempted: " + requests.join(", "));

    // Every chart's canvas has pixels that are not background.
    const canvases = await page.evaluate(() => Object.entries(window.pacelens.charts).map(([id, u]) => {
      const c = u.ctx.canvas, d = u.ctx.getImageData(0, 0, c.width, c.height).data;
      let inked = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) inked++;
      return { id, width: c.width, height: c.height, inked };
    }));
    const want = ["pacing", "lag", "rates", "intervals", "keyframes"];
    for (const id of want) {
      const c = canvases.find((x) => x.id === id);
      if (!c) problems.push("no chart " + id);
      else if (c.width === 0 || c.height === 0 || c.inked === 0) problems.push("empty canvas " + id);
    }

    // The pacing chart's series, as drawn: video and audio dts against arrival.
    const drawn = await page.evaluate(() => {
      const u = window.pacelens.charts.pacing, out = { video: { t: [], dts: [] }, audio: { t: [], dts: [] } };
      u.data[0].forEach((x, i) => {
        if (u.data[1][i] !== null) { out.video.t.push(x); out.video.dts.push(u.data[1][i]); }
        if (u.data[2][i] !== null) { out.audio.t.push(x); out.audio.dts.push(u.data[2][i]); }
      });
      return out;
    });
    const fromJson = { video: { t: [], dts: [] }, audio: { t: [], dts: [] } };
    for (const line of fs.readFileSync(jsonlPath, "utf8").split("\n")) {
      if (!line) continue;
      const e = JSON.parse(line);
      if (e.event === "packet" && fromJson[e.type]) {
        fromJson[e.type].t.push(e.arrival_ms / 1000);
        fromJson[e.type].dts.push(e.dts);
      }
    }
    for (const k of ["video", "audio"]) {
      const a = drawn[k], b = fromJson[k];
      if (b.t.length === 0) problems.push("no " + k + " packets in the JSON lines");
      if (a.t.length !== b.t.length) {
        problems.push(`pacing ${k}: ${a.t.length} points drawn, ${b.t.length} packet events`);
        continue;
      }
      for (let i = 0; i < a.t.length; i++) {
        if (Math.abs(a.t[i] - b.t[i]) > 1e-9 || a.dts[i] !== b.dts[i]) {
          problems.push(`pacing ${k} point ${i}: drawn (${a.t[i]}, ${a.dts[i]}), event (${b.t[i]}, ${b.dts[i]})`);
          break;
        }
      }
    }
    await page.screenshot({ path: shotPath });
    console.log(`page: ${fs.statSync(pagePath).size} bytes, loaded and drawn in ${renderMs} ms, ` +
      `charts ${canvases.map((c) => c.id + ":" + c.inked).join(" ")}`);
  } finally {
    await browser.close();
  }
  if (problems.length) {
    for (const p of problems) console.log("FAIL " + p);
    process.exit(1);
  }
  console.log("page check: ok");
}

main().catch((e) => { console.log("FAIL " + (e.stack || e)); process.exit(1); });
