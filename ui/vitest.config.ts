import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.ts"],
    // CI runs these beside browsers and a sanitizer build: a start that takes 3 s alone may take
    // ten times that there, and that must never count as a failure.
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
