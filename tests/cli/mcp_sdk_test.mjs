// `vorn_cli mcp` driven by real MCP clients: the official TypeScript SDK's client over stdio and
// the inspector's CLI mode. Also the Claude Desktop entry that `agent install` writes, started as
// written.
//
//   node mcp_sdk_test.mjs VORN_CLI GUEST_WASM MAKE_PACKAGE_PY
//
// Exits 77 (skipped), or fails under CI=true, when tests/node/node_modules lacks the SDK.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { skipWithoutPeer } from "../support/real_peer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeDir = path.join(here, "..", "node");
const [cli, guestWasm, makePackage] = process.argv.slice(2).map((p) => path.resolve(p));
const sdkDir = path.join(nodeDir, "node_modules", "@modelcontextprotocol", "sdk");
// The inspector's CLI mode lives in its own package (the inspector's bin resolves an older
// commander that another test package brings).
const inspectorCli = path.join(nodeDir, "node_modules", "@modelcontextprotocol", "inspector-cli", "build", "cli.js");
if (!fs.existsSync(sdkDir) || !fs.existsSync(inspectorCli)) {
  skipWithoutPeer("the MCP SDK and inspector are not installed in tests/node");
}
const require = createRequire(path.join(nodeDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = require("@modelcontextprotocol/sdk/types.js");

const root = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-mcp-sdk-"));
process.on("exit", () => fs.rmSync(root, { recursive: true, force: true }));
for (const d of ["data", "home", "config", "run", "space"]) fs.mkdirSync(path.join(root, d));
fs.chmodSync(path.join(root, "run"), 0o700);
fs.writeFileSync(path.join(root, "space", "a.txt"), "hello");
const env = {
  PATH: process.env.PATH,
  VORN_DATA_DIR: path.join(root, "data"),
  HOME: path.join(root, "home"),
  XDG_CONFIG_HOME: path.join(root, "config"),
  XDG_RUNTIME_DIR: path.join(root, "run"),
  VORN_PEERS: "",
  VORN_LISTEN: "127.0.0.1:0",
};

// A package with a skill file and the test extension's WebAssembly backend.
const skill = "---\nname: demo\ndescription: The demo extension\n---\n# demo\n\nRun `vorn demo answer <text>`.\n";
const packagePath = path.join(root, "demo.vne");
fs.writeFileSync(
  path.join(root, "layout.json"),
  JSON.stringify({
    [packagePath]: [
      { name: "manifest.json", data: JSON.stringify({ id: "demo", version: "1.0" }) },
      { name: "SKILL.md", data: skill },
      { name: "backend.wasm", file: guestWasm },
    ],
  }),
);
execFileSync("python3", [makePackage, path.join(root, "layout.json")]);

async function connect(command, args) {
  const transport = new StdioClientTransport({ command, args, env, cwd: root, stderr: "pipe" });
  const client = new Client({ name: "vorn-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const expectedTools = [
  ["vorn_list_spaces", '{"properties":{},"type":"object"}'],
  [
    "vorn_create_space",
    '{"properties":{"name":{"description":"Space name","type":"string"},"path":{"description":"Optional filesystem ' +
      'path for the space directory","type":"string"}},"required":["name"],"type":"object"}',
  ],
  ["vorn_status", '{"properties":{},"type":"object"}'],
  [
    "vorn_list_directory",
    '{"properties":{"path":{"description":"Sub-path within the space (default: root)","type":"string"},"space":' +
      '{"description":"Path of the space","type":"string"}},"required":["space"],"type":"object"}',
  ],
  [
    "vorn_read_file",
    '{"properties":{"file":{"description":"File path within the space","type":"string"},"space":{"description":' +
      '"Path of the space","type":"string"}},"required":["space","file"],"type":"object"}',
  ],
  [
    "vorn_trash_list",
    '{"properties":{"space":{"description":"Path of the space","type":"string"}},"required":["space"],"type":"object"}',
  ],
  [
    "vorn_install_extension",
    '{"properties":{"path":{"description":"Path to the .zip package","type":"string"}},"required":["path"],' +
      '"type":"object"}',
  ],
  [
    "vorn_run_extension",
    '{"properties":{"args":{"description":"CLI arguments passed to the extension","items":{"type":"string"},"type":' +
      '"array"},"extension":{"description":"Extension id (see vorn://extensions/installed)","type":"string"}},' +
      '"required":["extension","args"],"type":"object"}',
  ],
  ["vorn_skill_index", '{"properties":{},"type":"object"}'],
];

// JSON text with every object's keys in ascending order, as the server writes them (the SDK
// rebuilds the schemas it reads with keys in an order of its own).
const sorted = (value) =>
  JSON.stringify(value, (key, v) =>
    v && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]))
      : v,
  );

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

test("the SDK client lists and calls every tool and reads the resources", async () => {
  const client = await connect(cli, ["mcp"]);
  try {
    assert.deepEqual(client.getServerVersion(), { name: "vorn", version: "0.94.21" });
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => [t.name, sorted(t.inputSchema)]),
      expectedTools,
    );
    const call = async (name, args = {}) => textOf(await client.callTool({ name, arguments: args }));

    // A relative path is the server's own folder's.
    assert.match(await call("vorn_create_space", { name: "demo", path: "space" }), /^\{"SpaceCreated":\{"space_id":"[0-9a-f-]{36}"\}\}$/);
    assert.ok(fs.existsSync(path.join(root, "space", ".vorn", "workspace.json")));
    assert.match(await call("vorn_list_spaces"), /^\{"SpacesList":\{"spaces":\[/);
    assert.equal(await call("vorn_status"), '{"SyncStatus":{"status":"not started","peers":0}}');
    const listing = JSON.parse(await call("vorn_list_directory", { space: "space" }));
    assert.ok(listing.DirectoryListing.entries.some((e) => e.name === "a.txt"));
    assert.equal(await call("vorn_read_file", { space: "space", file: "a.txt" }), '{"FileContent":{"content":"hello"}}');
    assert.match(await call("vorn_trash_list", { space: path.join(root, "space") }), /^\{"TrashEntries":/);
    // A tool that ran and failed is a result the client sees as an error (isError), with the
    // cause in its text; never a success result.
    const failure = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, JSON.stringify(result));
      const text = textOf(result);
      assert.doesNotMatch(text, /^\{"Error"/);
      return text;
    };
    assert.match(await failure("vorn_read_file", { space: "/etc", file: "hostname" }), /'\/etc' is not a space/);
    const gone = path.join(root, "gone");
    assert.equal(await failure("vorn_trash_list", { space: gone }), `IO error: No such file or directory (os error 2): ${gone}`);
    assert.equal(await failure("vorn_list_directory", { space: gone }), `IO error: No such file or directory (os error 2): ${gone}`);
    assert.equal(
      await failure("vorn_read_file", { space: "space", file: "nope.txt" }),
      `IO error: No such file or directory (os error 2): ${path.join(root, "space", "nope.txt")}`,
    );
    assert.match(await failure("vorn_create_space", { name: "again", path: "space" }), /is already a space \('demo', id /);
    assert.match(await failure("vorn_create_space", { name: "inner", path: "space/inner" }), /is inside the space/);
    assert.match(await failure("vorn_install_extension", { path: "missing.zip" }), /Cannot install the extension package '[^']*missing\.zip': no such file/);
    assert.match(await failure("vorn_run_extension", { extension: "absent", args: [] }), /^Extension 'absent' failed: /);
    // Working calls carry no isError.
    assert.equal((await client.callTool({ name: "vorn_status", arguments: {} })).isError, undefined);
    assert.equal(await call("vorn_install_extension", { path: "demo.vne" }), '{"Success":{"message":"Extension \'demo\' installed successfully."}}');
    assert.equal(await call("vorn_run_extension", { extension: "demo", args: ["answer", "hi there"] }), "hi there");
    const index = await call("vorn_skill_index");
    assert.match(index, /vorn_cli demo --skill/);
    assert.match(index, /extensions: demo -->/);

    const { resources } = await client.listResources();
    assert.deepEqual(
      resources.map((r) => [r.uri, r.name, r.mimeType]),
      [
        ["vorn://skill/index", "Vorn skill index", "text/markdown"],
        ["vorn://extensions/installed", "Installed extensions", "application/json"],
        ["vorn://skill/demo", "demo skill", "text/markdown"],
      ],
    );
    const read = async (uri) => {
      const { contents } = await client.readResource({ uri });
      assert.equal(contents.length, 1);
      assert.equal(contents[0].uri, uri);
      return contents[0].text;
    };
    assert.equal(await read("vorn://skill/index"), index);
    assert.deepEqual(JSON.parse(await read("vorn://extensions/installed")), [
      { id: "demo", description: "The demo extension", load_with: "vorn_cli demo --skill" },
    ]);
    // The skill names the console program as it runs.
    assert.equal(await read("vorn://skill/demo"), skill.replace("`vorn demo", "`vorn_cli demo"));
    assert.deepEqual(await client.ping(), {});

    await assert.rejects(client.callTool({ name: "vorn_nothing", arguments: {} }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32602);
      assert.match(e.message, /Unknown tool: vorn_nothing/);
      return true;
    });
    await assert.rejects(client.readResource({ uri: "vorn://skill/missing" }), (e) => e.code === -32002);
  } finally {
    await client.close();
  }
});

test("the inspector's CLI mode", () => {
  // The inspector reads its own package.json through "../package.json" when that exists beside
  // the folder it was started in, else through a path that does not exist in this layout.
  const cwd = path.join(root, "inspector");
  fs.mkdirSync(cwd);
  fs.writeFileSync(path.join(root, "package.json"), "{}");
  const inspect = (...args) => {
    const run = spawnSync("node", [inspectorCli, "--cli", cli, "mcp", ...args], {
      env: { ...process.env, ...env },
      cwd,
      encoding: "utf8",
      timeout: 60000,
    });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
  };
  const listed = inspect("--method", "tools/list");
  assert.deepEqual(
    listed.tools.map((t) => t.name),
    expectedTools.map(([name]) => name),
  );
  const ran = inspect("--method", "tools/call", "--tool-name", "vorn_run_extension", "--tool-arg", "extension=demo",
    'args=["answer","from the inspector"]');
  assert.equal(ran.content[0].text, "from the inspector");
  const status = inspect("--method", "tools/call", "--tool-name", "vorn_status");
  assert.equal(status.content[0].text, '{"SyncStatus":{"status":"not started","peers":0}}');
  const resources = inspect("--method", "resources/list");
  assert.equal(resources.resources.length, 3);
  const index = inspect("--method", "resources/read", "--uri", "vorn://skill/index");
  assert.match(index.contents[0].text, /vorn_cli demo --skill/);
});

test("the Claude Desktop entry that agent install writes starts the server", async () => {
  fs.mkdirSync(path.join(root, "config", "Claude"), { recursive: true });
  execFileSync(cli, ["agent", "install", "--target", "claude-desktop", "--global"], { env, cwd: root });
  const config = JSON.parse(fs.readFileSync(path.join(root, "config", "Claude", "claude_desktop_config.json"), "utf8"));
  const entry = config.mcpServers.vorn;
  assert.deepEqual(entry.args, ["mcp"]);
  assert.equal(fs.realpathSync(entry.command), fs.realpathSync(cli));
  const client = await connect(entry.command, entry.args);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 9);
  } finally {
    await client.close();
  }
});
