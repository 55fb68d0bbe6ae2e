'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

// The simulator answers slave 1 with fixed raw values and slave 2 with drifting ones; with a
// scale of 0.01 slave 1 reads 23.46 °C and 55.55 %, above its upper limit of 20 °C.
const RAW_TEMP = 2346;
const RAW_HUMI = 5555;
const SERIAL_DEVICE = '/nonexistent/ttyE2E0';

let browser;
let simulator;
let server;
let deadPort;
const seededAt = s.secondsAgo(20);

before(async () => {
  browser = await s.launchBrowser();
  simulator = await s.startSimulator('1-2', ['--value', `1=${RAW_TEMP},${RAW_HUMI}`]);
  deadPort = await s.freePort();
  server = await s.startServer({
    gateways: [
      {
        name: '一号车间', ip: '127.0.0.1', port: simulator.port, connection_type: 'tcp',
        register_type: 'holding', temp_register: 0, scale_temp: 0.01, scale_humi: 0.01,
        sensors: [s.sensorEntry(1, '冷库A', { temp_high: 20 }), s.sensorEntry(2, '冷库B')],
      },
      { name: '串口网关', connection_type: 'serial', serial_device: SERIAL_DEVICE, sensors: [s.sensorEntry(3, '仓库 <i>x</i>')] },
      s.deadTcpGateway('127.0.0.2', deadPort, '', [s.sensorEntry(4, '库存区')]),
      s.deadTcpGateway('127.0.0.3', deadPort, '空网关', []),
    ],
    seed: { readings: [{ key: '127.0.0.2:4', time: seededAt, temperature: 12.5, humidity: 40 }] },
  });
  // Both simulated sensors have been read and stored, and 冷库A's alarm raised, before
  // any page opens.
  await s.until(async () => {
    const latest = await server.api('/api/latest');
    return latest['127.0.0.1:1'].temperature !== null && latest['127.0.0.1:2'].temperature !== null;
  }, () => 'the simulated sensors were never read:\n' + server.proc.output);
  await server.alarmRaised('127.0.0.1:1', 'temperature_high');
});

after(async () => {
  if (server) await server.stop();
  await s.stopProcess(simulator);
  if (browser) await browser.close();
});

const tabTexts = (page) => s.textsOf(page, '#sensorTabs .tab');
const activeTabTexts = (page) => s.textsOf(page, '#sensorTabs .tab.active');

test('the gateway selector lists every gateway by name and address and port, and the tabs follow it', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const options = await page.$$eval('#gatewaySelector option', (list) => list.map((o) => [o.textContent, o.value]));
  assert.deepEqual(options, [
    ['一号车间', `127.0.0.1:${simulator.port}`],
    ['串口网关', SERIAL_DEVICE],
    [`127.0.0.2:${deadPort}`, `127.0.0.2:${deadPort}`],
    ['空网关', `127.0.0.3:${deadPort}`],
  ]);
  assert.equal(await page.inputValue('#gatewaySelector'), `127.0.0.1:${simulator.port}`);
  assert.deepEqual(await tabTexts(page), ['冷库A', '冷库B']);
  assert.deepEqual(await activeTabTexts(page), ['冷库A']);

  // A sensor name is shown as text, never as markup.
  const SERIAL_SEARCH = '?sensor_key=serial%3A%2Fnonexistent%2FttyE2E0%3A3';
  await s.requestFrom(page, '/api/recent', () => page.selectOption('#gatewaySelector', SERIAL_DEVICE), 'GET', SERIAL_SEARCH);
  assert.deepEqual(await tabTexts(page), ['仓库 <i>x</i>']);
  assert.deepEqual(await activeTabTexts(page), ['仓库 <i>x</i>']);
  assert.equal(await page.locator('#sensorTabs i').count(), 0);

  // A gateway without sensors keeps the previous sensor current, with no tab marked.
  await s.requestFrom(page, '/api/recent', () => page.selectOption('#gatewaySelector', `127.0.0.3:${deadPort}`), 'GET', SERIAL_SEARCH);
  assert.deepEqual(await tabTexts(page), []);

  await page.selectOption('#gatewaySelector', `127.0.0.1:${simulator.port}`);
  await s.requestFrom(page, '/api/recent', () => page.click('#sensorTabs .tab >> text=冷库B'), 'GET', '?sensor_key=127.0.0.1%3A2');
  assert.deepEqual(await activeTabTexts(page), ['冷库B']);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('the live panel shows a fresh reading with two decimals and the online badge', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  assert.equal(await page.textContent('#current-temp'), '23.46');
  assert.equal(await page.textContent('#current-humi'), '55.55');
  const times = (await s.answersTo(page, '/api/latest')).map((latest) => latest['127.0.0.1:1'].timestamp);
  assert.ok(times.includes(await page.textContent('#update-time')), String(times));
  assert.equal(await page.textContent('#status'), '✅ 在线');
  assert.match(await page.getAttribute('#status', 'class'), /\bonline\b/);
  assert.equal(await page.title(), '温湿度监控');
  assert.equal(await page.locator('#e2eFooter').count(), 1);
  await page.context().close();
});

test('a reading that is not in the last 60 seconds of the series counts as offline', async () => {
  // The clock is an hour ahead: the server still holds values, the panel shows none.
  const page = await s.openDashboard(browser, server, { now: Date.now() + 3600 * 1000 });
  await s.waitForRefresh(page);
  assert.equal(await page.textContent('#status'), '⚠️ 离线');
  assert.match(await page.getAttribute('#status', 'class'), /\boffline\b/);
  assert.equal(await page.textContent('#current-temp'), '--');
  assert.equal(await page.textContent('#current-humi'), '--');
  const times = (await s.answersTo(page, '/api/latest')).map((latest) => latest['127.0.0.1:1'].timestamp);
  assert.ok(times.includes(await page.textContent('#update-time')), String(times));
  await page.context().close();
});

const OFFLINE_RULE = [
  { after: 59999, badge: '✅ 在线', time: '--' },
  { after: 60000, badge: '⚠️ 离线', time: s.apiText(seededAt) },
];

for (const c of OFFLINE_RULE) {
  test(`a last stored reading ${c.after} ms old shows ${c.badge}`, async () => {
    const page = await s.openDashboard(browser, server, { now: seededAt.getTime() + c.after });
    await s.waitForRefresh(page);
    await s.requestFrom(page, '/api/recent', () => page.selectOption('#gatewaySelector', `127.0.0.2:${deadPort}`));
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal(await page.textContent('#status'), c.badge);
    // This sensor has stored readings but none in memory: no values either way.
    assert.equal(await page.textContent('#current-temp'), '--');
    assert.equal(await page.textContent('#update-time'), c.time);
    await page.context().close();
  });
}

// The answers to the status API that the page has had so far, newest first, each as
// {key: record}: the page may have drawn a view from any of them.
async function statusAnswers(page) {
  return (await s.answersTo(page, '/api/sensors-status')).reverse().map((records) => Object.fromEntries(records.map((r) => [r.key, r])));
}

test('the status view lists every sensor with its gateway, state and values', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  await page.click('#statusTabBtn');
  await page.waitForSelector('#statusTableContainer table');
  assert.equal(await page.textContent('#statusView h3'), '📊 所有传感器在线状态');
  assert.deepEqual(await activeTabTexts(page), []);
  assert.match(await page.getAttribute('#statusTabBtn', 'class'), /\bactive\b/);

  const header = await s.textsOf(page, '#statusTableContainer th');
  assert.deepEqual(header, ['网关', '传感器', '状态', '温度', '湿度', '最后更新']);
  const rows = await page.$$eval('#statusTableContainer tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  // The table is redrawn every 10 s: the answer it shows is the one with its times.
  const answers = await statusAnswers(page);
  const byKey = answers.find((a) => a['127.0.0.1:1'].last_seen === rows[0][5] && a['127.0.0.1:2'].last_seen === rows[1][5]) || answers[0];
  assert.deepEqual(rows, [
    ['一号车间 (127.0.0.1)', '冷库A', '🚨温度过高', '23.46°C', '55.55%', byKey['127.0.0.1:1'].last_seen],
    ['一号车间 (127.0.0.1)', '冷库B', '✅正常', byKey['127.0.0.1:2'].temperature.toFixed(2) + '°C',
      byKey['127.0.0.1:2'].humidity.toFixed(2) + '%', byKey['127.0.0.1:2'].last_seen],
    // The serial gateway is found by the sensor key and shows its name and device.
    [`串口网关 (${SERIAL_DEVICE})`, '仓库 <i>x</i>', '⏳暂无数据', '--', '--', '--'],
    [`127.0.0.2:${deadPort} (127.0.0.2)`, '库存区', '⏳暂无数据', '--', '--', '--'],
  ]);
  assert.equal(await page.locator('#statusTableContainer i').count(), 0);

  // Choosing another gateway keeps the status view.
  const reload = s.requestFrom(page, '/api/sensors-status', () => page.selectOption('#gatewaySelector', SERIAL_DEVICE));
  await reload;
  assert.equal(await page.locator('#statusTableContainer').count(), 1);
  await page.context().close();
});

// The age a card shows of a reading at `lastSeen` (the API's local time text) drawn at
// `now` (ms): under 10 s "刚刚", then whole seconds up to a minute.
function ageText(lastSeen, now) {
  const seconds = (now - new Date(lastSeen.replace(' ', 'T')).getTime()) / 1000;
  if (seconds < 10) return '更新: 刚刚';
  return seconds < 60 ? `更新: ${Math.floor(seconds)}秒前` : `更新: (${seconds} s is no age of a sensor read every 10 s)`;
}

test('the page opens on the overview: every sensor by gateway, the most urgent first; a tap opens its detail', async () => {
  // The page's clock stands still, so that the age on a card follows from the reading alone.
  const now = Date.now();
  const page = await s.openDashboard(browser, server, { detail: false, now });
  await page.waitForSelector('#overviewContent .gateway-group');
  assert.match(await page.getAttribute('#overviewTabBtn', 'class'), /\bactive\b/);
  assert.equal(await page.isVisible('#sensorView'), false);
  assert.equal(await page.textContent('.overview-summary'), '共 4 个传感器，1 个报警，2 个暂无数据');
  assert.deepEqual(await s.textsOf(page, '.group-title'), ['一号车间', '串口网关', `127.0.0.2:${deadPort}`, '空网关']);
  const cards = await page.$$eval('.gateway-group', (groups) => groups.map((g) => Array.from(g.querySelectorAll('.sensor-card'), (c) => ({
    name: c.querySelector('.card-name').textContent,
    state: c.querySelector('.state-badge').textContent,
    kind: c.className.replace('sensor-card ', ''),
    values: Array.from(c.querySelectorAll('.reading'), (r) => r.textContent),
    age: c.querySelector('.card-age').textContent,
  }))));
  assert.deepEqual(cards[0].map((c) => [c.name, c.state, c.kind]), [['冷库A', '🚨温度过高', 'state-alarm'], ['冷库B', '✅正常', 'state-normal']]);
  assert.deepEqual(cards[0][0].values, ['温度23.46°C', '湿度55.55%']);
  // The age of the reading in the answer the cards were drawn from.
  const ages = (await statusAnswers(page)).map((a) => ageText(a['127.0.0.1:1'].last_seen, now));
  assert.ok(ages.includes(cards[0][0].age), `${cards[0][0].age} is none of ${ages}`);
  assert.deepEqual(cards[1], [{ name: '仓库 <i>x</i>', state: '⏳暂无数据', kind: 'state-nodata', values: ['温度--', '湿度--'], age: '更新: --' }]);
  assert.deepEqual(cards[3], []);

  const open = s.requestFrom(page, '/api/recent', () => page.click('.sensor-card >> text=冷库B'));
  assert.equal(new URL((await open).url()).search, '?sensor_key=127.0.0.1%3A2');
  assert.deepEqual(await activeTabTexts(page), ['冷库B']);
  assert.equal(await page.isVisible('#overviewView'), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('a note above the views tells that the last backup failed; while backups succeed there is none', async () => {
  const page = await s.openDashboard(browser, server, { detail: false });
  await page.waitForSelector('#overviewContent .sensor-card');
  const [backup] = await s.until(() => s.answersTo(page, '/api/backup').then((list) => list.length > 0 && list),
    () => 'the page never asked for the backup state');
  assert.equal(backup.last_error, null);
  assert.equal(await page.isVisible('#backupNote'), false);
  await page.context().close();

  // A backup directory under a file that is no directory: the backup made at start fails.
  const failing = await s.startServer({
    gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '', [s.sensorEntry(4, '库存区')])],
    settings: { backup_time: '00:00', backup_dir: '/dev/null/backup' },
  });
  try {
    await s.until(async () => (await failing.api('/api/backup')).last_error !== null, () => 'no backup was tried:\n' + failing.proc.output);
    const shown = await s.openDashboard(browser, failing, { detail: false });
    await shown.waitForSelector('#backupNote:not([hidden])');
    assert.match(await shown.textContent('#backupNote'),
      /^⚠️ 数据库备份失败（\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}）：无法创建备份目录 \/dev\/null\/backup: Not a directory$/);
    await shown.click('#statusTabBtn');
    assert.equal(await shown.isVisible('#backupNote'), true, 'on every view');
    assert.deepEqual(shown.pageErrors, []);
    await shown.context().close();
  } finally {
    await failing.stop();
  }
});

test('/?view=wall shows the overview alone in large type and refreshes it on its own', async () => {
  const page = await s.newPage(browser, { width: 1920, height: 1080 });
  await page.clock.install();
  await page.goto(server.base + '/login');
  await page.evaluate((t) => localStorage.setItem('authToken', t), server.token);
  await page.goto(server.base + '/?view=wall');
  await page.waitForSelector('#overviewContent .sensor-card');
  for (const control of ['#gatewaySelector', '#statusTabBtn', '#logoutBtn']) assert.equal(await page.isVisible(control), false, control);
  assert.equal(await page.locator('#overviewContent button').count(), 0);
  const size = await page.$eval('.reading-value', (v) => parseFloat(getComputedStyle(v).fontSize));
  assert.ok(size >= 40, String(size));
  await s.requestFrom(page, '/api/sensors-status', () => page.clock.runFor(10000));
  await page.context().close();
});

test('the wall address without a login goes to the login page and back to the wall; no other site is a way back', async () => {
  const page = await s.newPage(browser);
  await page.goto(server.base + '/?view=wall');
  await page.waitForURL(server.base + '/login?next=%2F%3Fview%3Dwall');
  const BACK = [
    ['%2F%3Fview%3Dwall', '/?view=wall'],
    ['%2F%2Fexample.org%2F', '/'],
    ['%2F%5Cexample.org', '/'],
    ['https%3A%2F%2Fexample.org%2F', '/'],
  ];
  for (const [next, expected] of BACK) {
    await page.goto(`${server.base}/login?next=${next}`);
    await page.fill('#username', s.USER);
    await page.fill('#password', s.PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL(server.base + expected);
    await page.waitForSelector('#overviewContent .sensor-card');
  }
  await page.context().close();
});

test('without a stored token the dashboard goes to the login page at once', async () => {
  const page = await s.newPage(browser);
  await page.goto(server.base + '/');
  await page.waitForURL(server.base + '/login');
  assert.deepEqual(page.apiLog, []);
  await page.context().close();
});

// Rewrites the credentials of one request so that the real server refuses it.
async function refuse(page, apiPath) {
  await page.route(`**${apiPath}*`, (route) => route.continue({
    headers: { ...route.request().headers(), authorization: 'Basic ' + s.basicToken('admin', 'wrong') },
  }));
}

const UNAUTHORIZED = [
  { name: 'the gateway list at page start', apiPath: '/api/servers', action: async () => {} },
  { name: 'a refresh pass', apiPath: '/api/alarms', action: (page) => page.click('#refreshBtn') },
  { name: 'the status view', apiPath: '/api/sensors-status', action: (page) => page.click('#statusTabBtn') },
];

for (const c of UNAUTHORIZED) {
  test(`a 401 answer to ${c.name} removes the token and leads to the login page`, async () => {
    let page;
    if (c.apiPath === '/api/servers') {
      page = await s.newPage(browser);
      await page.goto(server.base + '/login');
      await page.evaluate((t) => localStorage.setItem('authToken', t), server.token);
      await refuse(page, c.apiPath);
      await page.goto(server.base + '/');
    } else {
      page = await s.openDashboard(browser, server);
      await s.waitForRefresh(page);
      await refuse(page, c.apiPath);
    }
    await c.action(page);
    await page.waitForURL(server.base + '/login');
    assert.equal(await page.evaluate(() => localStorage.getItem('authToken')), null);
    await page.context().close();
  });
}

test('logout removes the token and goes to the login page', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  assert.equal(await page.textContent('#logoutBtn'), '退出登录');
  await page.click('#logoutBtn');
  await page.waitForURL(server.base + '/login');
  assert.equal(await page.evaluate(() => localStorage.getItem('authToken')), null);
  await page.context().close();
});
