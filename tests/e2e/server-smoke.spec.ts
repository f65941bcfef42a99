// The server hands out the client's web build under /app/, with the start page for client routes.
import { expect, test } from "./support/server";

test("the web build loads at /app/ from tessary-server", async ({ page, server }) => {
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) errors.push(m.text());
  });
  // The start page's inline script applies a stored theme before the stylesheet paints.
  await page.addInitScript(() => localStorage.setItem("tessary.theme", "dark"));
  const response = await page.goto(server.appUrl("/"));
  expect(response?.status()).toBe(200);
  await expect(page.locator("#root")).not.toBeEmpty();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  expect(errors).toEqual([]);

  // Scripts only from the server itself, and no other site may frame the client.
  const policy = response?.headers()["content-security-policy"] ?? "";
  expect(policy).toContain("frame-ancestors 'none'");
  expect(policy).toMatch(/script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')*;/);
  expect(policy).not.toContain("unsafe-eval");

  const deep = await page.request.get(`${server.base}/app/some/client/route`);
  expect(deep.status()).toBe(200);
  expect(await deep.text()).toContain('id="root"');
  const root = await page.request.get(`${server.base}/`, { maxRedirects: 0 });
  expect(root.status()).toBe(302);
  expect(root.headers()["location"]).toBe("/app/");
});
