import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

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
    // The engine and protocol layers stay free of React and the DOM's UI pieces.
    files: ["packages/protocol/ts/src/**/*.ts", "apps/desktop/src/lib/storage/**/*.ts", "apps/desktop/src/lib/room/**/*.ts"],
    rules: {
      "no-restricted-imports": ["error", { patterns: ["react", "react-dom", "react-router", "*/components/*", "*/pages/*"] }],
    },
  },
);
