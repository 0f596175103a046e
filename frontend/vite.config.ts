/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// The window shell serves dist/ from its embedded asset table and allows each
// script file by its hash, so every script must be a file of its own.
export default defineConfig({
  plugins: [vue()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.ts"],
    testTimeout: 10000,
    // Test files share a worker's modules and environment instead of loading
    // them anew: less than half the CPU time. Each file sets up what it uses.
    isolate: false,
  },
});
