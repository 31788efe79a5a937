import { defineConfig } from "vite";
import solid from "vite-plugin-solid";


// The shell embeds the build; VORN_FRONTEND_OUT names the folder (the CMake build folder).
export default defineConfig({
  plugins: [solid()],
  base: "/",
  build: {
    outDir: process.env.VORN_FRONTEND_OUT || "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1000,
    reportCompressedSize: false,
  },
});
