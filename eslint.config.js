import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

/** Imports of the client's UI layers, however the path is written ("../components/x", "src/pages/y"). */
const UPPER_LAYERS = {
  regex: "(^|/)(components|pages)(/|$)",
  message: "lib/ is below the components and pages: pass what it needs in, or move the code up.",
};

export default tseslint.config(
  { ignores: ["**/dist/**", "**/node_modules/**", "build/**", "build-*/**", "**/test-results/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "@typescript-eslint/naming-convention": [
        "error",
        { selector: "typeLike", format: ["PascalCase"] },
      ],
    },
  },
  {
    // Plain scripts: benchmark runners and test drivers run in Node or in a page.
    files: ["**/*.{js,mjs,cjs}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    // Some scripts list their globals in a `/* global */` comment as well.
    rules: { "no-redeclare": ["error", { builtinGlobals: false }] },
  },
  {
    // lib/ sits below the components and pages: it never reaches up into them. Its tests may
    // drive it through the components that use it.
    files: ["apps/desktop/src/lib/**/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [UPPER_LAYERS] }] },
  },
  {
    // The engine and protocol layers stay free of React as well. (This list replaces the one
    // above for these files, so it names the upper layers again.)
    files: ["packages/protocol/ts/src/**/*.ts", "apps/desktop/src/lib/storage/**/*.ts", "apps/desktop/src/lib/room/**/*.ts"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [UPPER_LAYERS, { group: ["react", "react-dom", "react-router"], message: "The engine layers stay free of React." }] }],
    },
  },
);
