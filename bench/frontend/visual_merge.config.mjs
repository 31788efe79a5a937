// vitest settings for the visual Markdown benchmark: jsdom, run from frontend/ (its packages).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export default {
  root: join(here, "../../frontend"),
  server: { fs: { allow: [join(here, "../..")] } },
  test: {
    include: [join(here, "visual_merge.bench.ts")],
    environment: "jsdom",
    globals: true,
    testTimeout: 600000,
  },
};
