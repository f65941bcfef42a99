// Where a cold start's time goes, read from the page's own timeline once it has drawn: prints one
// JSON line with milliseconds since the program was executed for the navigation's start, the start
// page's arrival, the end of the module scripts' run (DOMContentLoaded) and the first contentful
// paint, once the first screen (the sign-in column or the room list) shows.
// Usage: node timeline.mjs <inspector port> <exec time, unix ms>
/* global process, console */
import { InspectorPage } from "../../tests/shell/support/inspector-page.mjs";

const [, , inspectorPort, execMs] = process.argv;
const FIRST_SCREEN = ".auth-column, .room-list";

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: 60000 });
try {
  await page.until(() => page.eval(`!!document.querySelector(${JSON.stringify(FIRST_SCREEN)})`), "the first screen");
  const t = await page.eval(`(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const paint = performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint");
    return {
      screen: document.querySelector(".room-list") !== null ? "room list" : "sign-in",
      origin: performance.timeOrigin,
      fetchStart: nav.fetchStart,
      pageArrived: nav.responseEnd,
      scriptsRun: nav.domContentLoadedEventEnd,
      firstPaint: paint ? paint.startTime : null,
    };
  })()`);
  const since = (ms) => Math.round(t.origin + ms - Number(execMs));
  console.log(
    JSON.stringify({
      screen: t.screen,
      navigation: since(t.fetchStart),
      pageArrived: since(t.pageArrived),
      scriptsRun: since(t.scriptsRun),
      firstPaint: t.firstPaint === null ? null : since(t.firstPaint),
    }),
  );
} finally {
  page.close();
}
