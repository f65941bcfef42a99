// Bundles the benchmark page; the client's build-time values get their development defaults.
export default {
  input: "bench/engine/page.ts",
  platform: "browser",
  transform: { define: { "import.meta.env": JSON.stringify({ PROD: false, DEV: true }) } },
  output: { file: "build/bench-engine/page.js", format: "iife", codeSplitting: false },
};
