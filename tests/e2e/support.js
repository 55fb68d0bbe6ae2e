// Shared fixtures of the browser tests: the real sensor server in a temporary working
// directory with a generated config.json and a seeded data.db, the simulator, and headless
// Chromium driven through playwright-core.
'use strict';

// Server, browser and this process all keep local time in one zone that is not UTC, so the
// "Z" that the server writes behind its local times is really exercised.
const ZONE = 'Asia/Shanghai';
process.env.TZ = ZONE;

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '../..');
const sensorBin = process.env.SENSOR_BIN || path.join(repo, 'build/sensor/sensor');
const simulatorBin = process.env.SENSOR_SIM_BIN || path.join(repo, 'build/tools/sensor-sim');
const chromiumPath = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

// Deadlines, not delays: every wait ends as soon as its state is there, so these are
// generous for a slow or loaded machine.
const STARTUP_MS = 60000;
const STATE_MS = 60000;

const USER = 'admin';
const PASSWORD = 'secret';

// ---- time and text ----

const pad2 = (n) => String(n).padStart(2, '0');

// Local wall-clock text as the server stores it: 2025-03-07 08:05:09.
function localText(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

// The form in which the history and alarm API answers a stored time: 2025-03-07T08:05:09Z.
function apiText(date) {
  return localText(date).replace(' ', 'T') + 'Z';
}

// The interruption list's minute form: 2025-03-07 08:05.
function minuteText(date) {
  return localText(date).slice(0, 16);
}

// A whole-second point in time `seconds` before now.
function secondsAgo(seconds, from = Date.now()) {
  return new Date(Math.floor(from / 1000) * 1000 - seconds * 1000);
}

// Polls `probe` until it resolves with a truthy value, which it resolves with; fails
// after `timeout` ms with what `describe()` tells.
async function until(probe, describe, timeout = STATE_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited ${timeout} ms in vain: ${await describe()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function basicToken(username, password) {
  return Buffer.from(`${username}:${password}`, 'utf8').toString('base64');
}

// ---- processes ----

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitForPort(port, deadline) {
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve();
      });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error(`port ${port} did not open`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Starts a program and resolves once `ready` (a regular expression) matches its output.
function startProcess(program, args, { cwd, env, ready }) {
  const child = spawn(program, args, { cwd, env: { ...process.env, TZ: ZONE, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, output: '', match: null };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(program)} did not start:\n${proc.output}`));
    }, STARTUP_MS);
    const onData = (chunk) => {
      proc.output += chunk.toString();
      if (!proc.match) {
        proc.match = proc.output.match(ready);
        if (proc.match) {
          clearTimeout(timer);
          resolve(proc);
        }
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.once('exit', (code, signal) => {
      if (!proc.match) {
        clearTimeout(timer);
        reject(new Error(`${path.basename(program)} exited (${code ?? signal}) before it was ready:\n${proc.output}`));
      }
    });
  });
}

function stopProcess(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    proc.child.once('exit', () => resolve());
    proc.child.kill('SIGKILL');
  });
}

// The simulator answering for `slaves` ("1-3"); extra options as its command line takes them.
async function startSimulator(slaves, extraArgs = []) {
  const proc = await startProcess(simulatorBin, ['--port', '0', '--slaves', slaves, ...extraArgs], {
    cwd: os.tmpdir(),
    ready: /listening on [^\s:]+:(\d+)/,
  });
  proc.port = Number(proc.match[1]);
  return proc;
}

// ---- database seed ----

const SCHEMA = `
CREATE TABLE IF NOT EXISTS sensor_data (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sensor_key TEXT NOT NULL,
  timestamp DATETIME NOT NULL,
  temperature REAL,
  humidity REAL
);
CREATE INDEX IF NOT EXISTS idx_sensor_key_timestamp ON sensor_data(sensor_key, timestamp);
CREATE TABLE IF NOT EXISTS alarm_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sensor_key TEXT NOT NULL,
  alarm_type TEXT NOT NULL,
  threshold REAL NOT NULL,
  current_value REAL NOT NULL,
  start_time DATETIME NOT NULL,
  end_time DATETIME,
  duration INTEGER DEFAULT 0,
  mail_sent BOOLEAN DEFAULT 0
);
`;

function sqlText(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') return String(value);
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (value instanceof Date) return sqlText(localText(value));
  return `'${String(value).replace(/'/g, "''")}'`;
}

// The statements that add rows, in one transaction.
// readings: [{key, time: Date, temperature, humidity}]
// alarms: [{key, type, threshold, value, start: Date, end: Date|null, duration, mailSent}]
function rowsSql({ readings = [], alarms = [] }) {
  const lines = ['BEGIN;'];
  for (const r of readings) {
    lines.push(`INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES (` +
      `${sqlText(r.key)}, ${sqlText(r.time)}, ${sqlText(r.temperature)}, ${sqlText(r.humidity)});`);
  }
  for (const a of alarms) {
    lines.push(`INSERT INTO alarm_log (sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent) VALUES (` +
      `${sqlText(a.key)}, ${sqlText(a.type)}, ${sqlText(a.threshold)}, ${sqlText(a.value)}, ${sqlText(a.start)}, ` +
      `${sqlText(a.end ?? null)}, ${sqlText(a.duration ?? 0)}, ${sqlText(a.mailSent ?? true)});`);
  }
  lines.push('COMMIT;');
  return lines.join('\n');
}

function seedDatabase(file, seed) {
  execFileSync('sqlite3', [file], { input: SCHEMA + rowsSql(seed) });
}

// ---- the server ----

// A sensor entry of config.json with every alarm switched off unless given.
function sensorEntry(slaveId, name, settings = {}) {
  return {
    slave_id: slaveId, name,
    temp_high: 0, temp_low: 0, humi_high: 0, humi_low: 0, alarm_duration: 0, offline_timeout: 0,
    ...settings,
  };
}

// A TCP gateway that refuses connections at once: its sensors only have what the seed gives them.
function deadTcpGateway(ip, port, name, sensors) {
  return { name, ip, port, connection_type: 'tcp', scale_temp: 0.1, scale_humi: 0.1, sensors };
}

// Starts `sensor` in a fresh directory: config.json from `gateways` and any further
// top-level `settings`, data.db from `seed`, ./static filled by scripts/static.sh.
// Resolves with {base, dir, port, stop(), config(), ...}.
async function startServer({ gateways, seed = {}, auth = { username: USER, password: PASSWORD }, footer = '<div id="e2eFooter">© 2025 温湿度监控系统 e2e</div>', readIntervalSec = 10, settings = {} }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sensor-e2e-'));
  const port = await freePort();
  const config = {
    modbus_servers: gateways,
    auth,
    web: { port },
    read_interval_sec: readIntervalSec,
    email: {},
    copyright: footer,
    ...settings,
  };
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  seedDatabase(path.join(dir, 'data.db'), seed);
  execFileSync('bash', [path.join(repo, 'scripts/static.sh'), dir], { stdio: ['ignore', 'ignore', 'inherit'] });

  const proc = await startProcess(sensorBin, [], { cwd: dir, ready: /Web 服务启动在 :\d+/ });
  await waitForPort(port, Date.now() + STARTUP_MS);
  const base = `http://127.0.0.1:${port}`;
  const authorization = 'Basic ' + basicToken(auth.username, auth.password);
  return {
    base, dir, port, proc,
    token: basicToken(auth.username, auth.password),
    // GET on the API with the configured credentials; resolves with the parsed body.
    async api(pathAndQuery) {
      const response = await fetch(base + pathAndQuery, { headers: { Authorization: authorization } });
      assert.equal(response.status, 200, `GET ${pathAndQuery}`);
      return response.json();
    },
    // PUT of a JSON body, as the dashboard sends it; resolves with the parsed answer.
    async put(apiPath, body) {
      const response = await fetch(base + apiPath, {
        method: 'PUT', headers: { Authorization: authorization, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      assert.equal(response.status, 200, `PUT ${apiPath}`);
      return response.json();
    },
    // Resolves once the status API reports the alarm `type` of the sensor `key` as raised:
    // an alarm is raised at the first reading after its duration has passed, so not with
    // the reading that starts it.
    alarmRaised(key, type) {
      return until(async () => {
        const record = (await this.api('/api/sensors-status')).find((r) => r.key === key);
        return (record.alarms || []).includes(type);
      }, () => `${key} never raised ${type}:\n${proc.output}`);
    },
    configFile() {
      return JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    },
    // Adds rows to the running server's database ({readings, alarms} as for the seed):
    // an alarm still open at start-up would be closed as one an earlier run left open.
    addRows(rows) {
      execFileSync('sqlite3', [path.join(dir, 'data.db')], { input: '.timeout 5000\n' + rowsSql(rows) });
    },
    async stop() {
      await stopProcess(proc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- the browser ----

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// playwright-core gives every launch a fresh user data directory of its own.
function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS });
}

// A page of its own browser context; viewport defaults to a desktop's. Its pageErrors
// collect the uncaught errors and every violation of the server's
// Content-Security-Policy, so that a test that finds none there has also seen the page
// run under the policy.
async function newPage(browser, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ timezoneId: ZONE, locale: 'zh-CN', viewport });
  await context.exposeBinding('reportPolicyViolation', ({ page }, text) => {
    page.pageErrors.push(new Error(`Content-Security-Policy: ${text}`));
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.reportPolicyViolation(`${event.effectiveDirective} refused ${event.blockedURI || 'inline'} ` +
        `(${event.sourceFile || event.documentURI}:${event.lineNumber})`);
    });
    // Every text the status line shows, since it clears itself after a few seconds.
    window.shownNotices = [];
    document.addEventListener('DOMContentLoaded', () => {
      const line = document.getElementById('notice');
      if (!line) return;
      new MutationObserver(() => {
        if (line.textContent !== '') window.shownNotices.push(line.textContent);
      }).observe(line, { childList: true, characterData: true, subtree: true });
    });
  });
  const page = await context.newPage();
  page.pageErrors = [];
  page.apiLog = recordRequests(page);
  page.on('pageerror', (err) => page.pageErrors.push(err));
  return page;
}

// Opens the dashboard with a stored token; `now` pins the browser's clock (timers keep running).
// The page opens on the overview; with `detail` the first tab is clicked, which opens the
// first sensor of the first gateway as the page did before it had an overview.
async function openDashboard(browser, server, { token = server.token, now, detail = true, viewport } = {}) {
  const page = await newPage(browser, viewport);
  if (now) await page.clock.setFixedTime(now);
  await page.goto(server.base + '/login');
  await page.evaluate((t) => localStorage.setItem('authToken', t), token);
  await page.goto(server.base + '/');
  if (detail) {
    await page.waitForSelector('#overviewContent .overview-summary');
    const firstTab = page.locator('#sensorTabs .tab').first();
    if (await firstTab.count() > 0) await firstTab.click();
  }
  return page;
}

// Waits until the live panel of the current sensor has been filled by a refresh pass.
async function waitForRefresh(page) {
  await page.waitForFunction(() => {
    const badge = document.getElementById('status');
    return badge && badge.textContent !== '';
  });
}

// Keeps a log of the API requests that the page sends, from its first on:
// [{method, path, search, body, response}] (response is set once the answer arrives).
function recordRequests(page) {
  const log = [];
  const entries = new Map();
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith('/api/')) return;
    const entry = { method: request.method(), path: url.pathname, search: url.search, body: request.postData(), response: null };
    entries.set(request, entry);
    log.push(entry);
  });
  page.on('response', (response) => {
    const entry = entries.get(response.request());
    if (entry) entry.response = response;
  });
  return log;
}

// The parsed answers to every request to `apiPath` so far.
async function answersTo(page, apiPath) {
  const done = page.apiLog.filter((e) => e.path === apiPath && e.response);
  return Promise.all(done.map((e) => e.response.json()));
}

// Runs `action` and resolves with the first request to `apiPath` that it leads to.
// The page refreshes its view every 10 s on its own: where that matters, `search`
// names the query the request must have, so that a refresh of what was shown before
// the action is not taken for it.
async function requestFrom(page, apiPath, action, method = 'GET', search = null) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => {
      const url = new URL(r.url());
      return url.pathname === apiPath && r.method() === method && (search === null || url.search === search);
    }, { timeout: STATE_MS }),
    action(),
  ]);
  return request;
}

// Resolves once the status line has shown `text` last, though it may be cleared again.
async function noticeShown(page, text) {
  await page.waitForFunction((t) => window.shownNotices.at(-1) === t, text, { timeout: STATE_MS });
}

// Runs `action`, which opens a browser dialog, and answers it: accepts with `text`, or
// dismisses it when `text` is null. Resolves with what the dialog showed.
async function answerDialog(page, action, text) {
  const shown = new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() };
      if (text === null) await dialog.dismiss();
      else await dialog.accept(text);
      resolve(seen);
    });
  });
  await action();
  return shown;
}

async function textsOf(page, selector) {
  return page.locator(selector).allTextContents();
}

module.exports = {
  ZONE, USER, PASSWORD, repo,
  localText, apiText, minuteText, secondsAgo, basicToken,
  until, freePort, startSimulator, stopProcess,
  sensorEntry, deadTcpGateway, startServer,
  launchBrowser, newPage, openDashboard, waitForRefresh, answersTo, requestFrom, noticeShown, answerDialog, textsOf,
};
