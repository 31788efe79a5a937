import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

import NoSkipReporter from "./test/support/noSkipReporter";

export default defineConfig({
  plugins: [solid()],
  test: {
    reporters: ["default", new NoSkipReporter()],
    projects: [
      {
        extends: true,
        // jsdom tests that mount dialogs and run axe take seconds on a loaded two-core machine: the
        // limit only catches a hang.
        test: { name: "unit", environment: "jsdom", include: ["test/unit/**/*.test.ts"], testTimeout: 30000 },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["test/browser/**/*.test.ts"],
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
        },
      },
    ],
  },
});
