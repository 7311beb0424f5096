// Drives the phone tool endpoint with the official MCP TypeScript SDK client.
// Usage: node client.mjs <server program>
// The server program serves the endpoint on an in-memory phone and prints
// "<url> <token>" on its first output line; it ends when its input closes.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const server = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "inherit"] });
const firstLine = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", resolve);
  server.once("exit", (code) => reject(new Error(`server program exited early (${code})`)));
});
const [url, token] = firstLine.trim().split(" ");

function connect(bearer) {
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  return { client, connected: client.connect(transport) };
}

function payload(result) {
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

try {
  const { client, connected } = connect(token);
  await connected;
  assert.deepEqual(client.getServerVersion(), { name: "phone", version: "0.1.0" });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);
  const tap = tools.find((t) => t.name === "phone_tap");
  assert.deepEqual(tap.inputSchema.required, ["x", "y"]);
  assert.equal(tap.annotations.readOnlyHint, false);
  assert.equal(tools.filter((t) => t.annotations.readOnlyHint).length, 11);

  const progress = [];
  const tree = await client.callTool({ name: "phone_get_ui_hierarchy", arguments: {} }, undefined, {
    onprogress: (p) => progress.push(p),
  });
  assert.equal(tree.isError, false);
  assert.equal(payload(tree).nodes[0].text, "发送");
  assert.deepEqual(progress, [{ progress: 1, message: "正在读取手机界面" }]);

  progress.length = 0;
  const human = await client.callTool({ name: "phone_request_human", arguments: { reason: "扫码登录" } }, undefined, {
    onprogress: (p) => progress.push(p),
  });
  assert.deepEqual(progress.map((p) => p.message), ["等待用户处理：扫码登录"]);
  assert.equal(payload(human).human.summary, "没有记录到操作");

  const refused = await client.callTool({ name: "phone_get_clipboard", arguments: [] });
  assert.equal(refused.isError, true);
  assert.deepEqual(payload(refused), { error: "invalid tool arguments" });

  await assert.rejects(client.callTool({ name: "phone_fly", arguments: {} }), /unknown tool/);
  await client.close();

  const wrong = connect("not-the-token");
  await assert.rejects(wrong.connected, /401|unknown or missing bearer token/);
  console.log("sdk client: ok");
} finally {
  server.stdin.end();
  server.kill();
}
