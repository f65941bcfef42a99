// The server hands out the client's web build under /app/, with the start page for client routes.
import { expect, test } from "./support/server";

test("the web build loads at /app/ from tessary-server", async ({ page, server }) => {
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const response = await page.goto(server.appUrl("/"));
  expect(response?.status()).toBe(200);
  await expect(page.locator("#root")).not.toBeEmpty();
  expect(errors).toEqual([]);

  const deep = await page.request.get(`${server.base}/app/some/client/route`);
  expect(deep.status()).toBe(200);
  expect(await deep.text()).toContain('id="root"');
  const root = await page.request.get(`${server.base}/`, { maxRedirects: 0 });
  expect(root.status()).toBe(302);
  expect(root.headers()["location"]).toBe("/app/");
});
