'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const IP = '127.0.0.2';
const SERIAL_DEVICE = '/nonexistent/ttyE2E1';

// Sensor 1: gaps of 61 s, 60 s and 100 s, last reading at `last1`.
const last1 = s.secondsAgo(600);
const gaps1 = [-221, -160, -100, 0].map((offset) => new Date(last1.getTime() + offset * 1000));
// Sensor 2: thirteen readings 120 s apart, so twelve interruptions; and three alarms.
const last2 = s.secondsAgo(300);
const gaps2 = Array.from({ length: 13 }, (_, i) => new Date(last2.getTime() - (12 - i) * 120 * 1000));
const alarmStart = [s.secondsAgo(1800), s.secondsAgo(9000), s.secondsAgo(20000)];
const ALARMS = [
  { key: `${IP}:2`, type: 'temperature_high', threshold: 30, value: 31.256, start: alarmStart[0], end: null, mailSent: true },
  { key: `${IP}:2`, type: 'humidity_low', threshold: 20.5, value: 18, start: alarmStart[1],
    end: new Date(alarmStart[1].getTime() + 3725 * 1000), duration: 3725, mailSent: true },
  { key: `${IP}:2`, type: 'offline', threshold: 5, value: 0, start: alarmStart[2],
    end: new Date(alarmStart[2].getTime() + 400 * 1000), duration: 400, mailSent: false },
];

const SETTINGS3 = { temp_high: 30.5, temp_low: -5, humi_high: 80, humi_low: 20, alarm_duration: 0, offline_timeout: 5 };
const SETTINGS4 = { temp_high: 35, temp_low: 2, humi_high: 90, humi_low: 10, alarm_duration: 30, offline_timeout: 3 };

let browser;
let server;
let deadPort;

before(async () => {
  browser = await s.launchBrowser();
  deadPort = await s.freePort();
  server = await s.startServer({
    gateways: [
      s.deadTcpGateway(IP, deadPort, '测试网关', [
        s.sensorEntry(1, '中断'), s.sensorEntry(2, '报警'), s.sensorEntry(3, '设置', SETTINGS3), s.sensorEntry(4, '取消', SETTINGS4),
      ]),
      { name: '串口网关', connection_type: 'serial', serial_device: SERIAL_DEVICE, sensors: [s.sensorEntry(7, '串口传感器')] },
    ],
    seed: {
      readings: [
        ...gaps1.map((time) => ({ key: `${IP}:1`, time, temperature: 20, humidity: 50 })),
        ...gaps2.map((time) => ({ key: `${IP}:2`, time, temperature: 20, humidity: 50 })),
      ],
      alarms: ALARMS.slice(1),
    },
  });
  // Still running: added once the server has closed what an earlier run left open.
  server.addRows({ alarms: ALARMS.slice(0, 1) });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

async function showSensor(page, name) {
  await s.waitForRefresh(page);
  await s.requestFrom(page, '/api/recent', () => page.click(`#sensorTabs .tab >> text=${name}`));
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
}

const sensorOnServer = async (gatewayIndex, slaveId) =>
  (await server.api('/api/servers'))[gatewayIndex].sensors.find((x) => x.slave_id === slaveId);

test('interruptions: 61 s and 100 s give 1分钟, 60 s none, silence of 130 s is ongoing at the top', async () => {
  const page = await s.openDashboard(browser, server, { now: last1.getTime() + 130 * 1000 });
  await s.waitForRefresh(page);
  await page.waitForSelector('#interruptPanel', { state: 'visible' });
  assert.deepEqual(await s.textsOf(page, '#interruptList li'), [
    `⏸️${s.minuteText(gaps1[3])} 传感器连接中断，已持续 2分钟`,
    `⏸️${s.minuteText(gaps1[2])} 传感器连接中断至 ${s.minuteText(gaps1[3])} 恢复，中断 1分钟`,
    `⏸️${s.minuteText(gaps1[0])} 传感器连接中断至 ${s.minuteText(gaps1[1])} 恢复，中断 1分钟`,
  ]);
  assert.match(await page.textContent('#interruptPanel h4'), /^🔌 连接中断记录\(最近10条\)$/);
  // No alarms for this sensor: the panel is hidden, the pass still draws the history chart.
  assert.equal(await page.isVisible('#alarmPanel'), false);
  await page.waitForFunction(() => Chart.getChart('historyChart')?.data.labels.length > 0);
  await page.context().close();
});

test('interruptions: at most ten, the latest first', async () => {
  const page = await s.openDashboard(browser, server, { now: last2.getTime() + 30 * 1000 });
  await showSensor(page, '报警');
  await page.waitForSelector('#interruptPanel', { state: 'visible' });
  const items = await s.textsOf(page, '#interruptList li');
  assert.equal(items.length, 10);
  assert.equal(items[0], `⏸️${s.minuteText(gaps2[11])} 传感器连接中断至 ${s.minuteText(gaps2[12])} 恢复，中断 2分钟`);
  assert.equal(items[9], `⏸️${s.minuteText(gaps2[2])} 传感器连接中断至 ${s.minuteText(gaps2[3])} 恢复，中断 2分钟`);
  await page.context().close();
});

test('alarm rows: ongoing, ended with its duration, and a connection alarm in minutes', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '报警');
  await page.waitForSelector('#alarmPanel', { state: 'visible' });
  const rows = await page.$$eval('#alarmList li', (items) => items.map((li) => ({
    icon: li.querySelector('.icon').textContent,
    lines: Array.from(li.querySelectorAll('div > div'), (d) => d.textContent),
    color: getComputedStyle(li).color,
  })));
  const plain = (d) => s.localText(d);
  assert.deepEqual(rows, [
    { icon: '🔥', color: 'rgb(168, 7, 26)', lines: ['温度过高 阈值 30°C，当前 31.26°C', `开始: ${plain(alarmStart[0])}，进行中 📧 已发邮件`] },
    { icon: '🏜️', color: 'rgb(0, 80, 179)', lines: ['湿度过低 阈值 20.5%，当前 18.00%',
      `开始: ${plain(alarmStart[1])}，结束: ${plain(ALARMS[1].end)}，持续 1小时2分 📧 已发邮件`] },
    { icon: '⚠️', color: 'rgb(0, 80, 179)', lines: ['连接中断 阈值 5分钟',
      `开始: ${plain(alarmStart[2])}，结束: ${plain(ALARMS[2].end)}，持续 6分40秒`] },
  ]);
  assert.match(await page.textContent('#alarmPanel h4'), /^⚠️ 最近报警记录\(自动刷新\)$/);
  await page.context().close();
});

async function openSettings(page) {
  await page.click('#sensorSettingsBtn');
  await page.waitForSelector('#settingsModal', { state: 'visible' });
}

const FIELDS = ['tempHigh', 'tempLow', 'humiHigh', 'humiLow', 'alarmDuration', 'offlineTimeout'];
const fieldValues = (page) => Promise.all(FIELDS.map((id) => page.inputValue('#' + id)));

async function save(page) {
  const request = await s.requestFrom(page, '/api/sensor-config', () => page.click('#settingsForm button[type=submit]'), 'PUT');
  await request.response();
  return request;
}

test('the dialog shows the sensor settings as stored; saving and switching alarms off send them and are confirmed', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '设置');
  await openSettings(page);
  assert.equal(await page.textContent('#settingsModal h3'), '⚙️ 传感器报警设置');
  assert.deepEqual(await fieldValues(page), ['30.5', '-5', '80', '20', '0', '5']);

  await page.fill('#alarmDuration', '60');
  await page.fill('#tempDeadband', '0.5');
  const saved = await save(page);
  assert.equal(saved.headers()['content-type'], 'application/json');
  assert.equal(saved.postData(),
    `{"ip":"${IP}","port":${deadPort},"connection_type":"tcp","slave_id":3,"temp_high":30.5,"temp_low":-5,"humi_high":80,"humi_low":20,"temp_deadband":0.5,"humi_deadband":0,"alarm_duration":60,"offline_timeout":5}`);
  await page.waitForSelector('#settingsModal', { state: 'hidden' });
  await s.noticeShown(page, '✅ 设置 的报警设置已保存');
  assert.equal((await sensorOnServer(0, 3)).alarm_duration, 60);
  assert.equal((await sensorOnServer(0, 3)).temp_deadband, 0.5);

  await openSettings(page);
  await page.click('#disableAlarmsBtn');
  assert.deepEqual(await fieldValues(page), ['0', '0', '0', '0', '60', '0']);
  const off = await save(page);
  assert.equal(off.postData(),
    `{"ip":"${IP}","port":${deadPort},"connection_type":"tcp","slave_id":3,"temp_high":0,"temp_low":0,"humi_high":0,"humi_low":0,"temp_deadband":0.5,"humi_deadband":0,"alarm_duration":60,"offline_timeout":0}`);
  await page.waitForSelector('#settingsModal', { state: 'hidden' });
  const onServer = await sensorOnServer(0, 3);
  assert.deepEqual([onServer.temp_high, onServer.temp_low, onServer.humi_high, onServer.humi_low, onServer.alarm_duration, onServer.offline_timeout],
    [0, 0, 0, 0, 60, 0]);
  const inFile = server.configFile().modbus_servers[0].sensors[2];
  assert.equal(inFile.offline_timeout, 0);

  // The page keeps what was saved: the next opening shows it.
  await openSettings(page);
  assert.deepEqual(await fieldValues(page), ['0', '0', '0', '0', '60', '0']);
  await page.context().close();
});

test('"取消" after switching alarms off sends nothing and keeps the settings', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '取消');
  await openSettings(page);
  await page.click('#disableAlarmsBtn');
  await page.click('#cancelSettings');
  await page.waitForSelector('#settingsModal', { state: 'hidden' });
  await openSettings(page);
  assert.deepEqual(await fieldValues(page), ['35', '2', '90', '10', '30', '3']);
  await page.click('#cancelSettings');
  // A refresh pass after the cancel proves that the page went on without a save.
  await s.requestFrom(page, '/api/latest', () => page.click('#refreshBtn'));
  assert.deepEqual(page.apiLog.filter((e) => e.method === 'PUT'), []);
  assert.deepEqual(await sensorOnServer(0, 4), { key: `${IP}:4`, slave_id: 4, name: '取消', ...SETTINGS4 });
  await page.context().close();
});

test('a refused save keeps the dialog open, the settings unchanged, and shows the server message', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '取消');
  await openSettings(page);
  // Far beyond any integer the server keeps: it refuses the body.
  await page.fill('#alarmDuration', '1e20');
  const request = await save(page);
  const answer = await request.response();
  assert.equal(answer.status(), 400);
  const { error } = await answer.json();
  await page.waitForFunction(() => document.getElementById('settingsError').textContent !== '');
  assert.equal(await page.textContent('#settingsError'), `保存失败: ${error}`);
  assert.equal(await page.isVisible('#settingsModal'), true);
  assert.equal((await sensorOnServer(0, 4)).alarm_duration, SETTINGS4.alarm_duration);

  // Cancel and reopen: the message is gone and the fields show the kept settings.
  await page.click('#cancelSettings');
  await openSettings(page);
  assert.equal(await page.textContent('#settingsError'), '');
  assert.deepEqual(await fieldValues(page), ['35', '2', '90', '10', '30', '3']);
  await page.context().close();
});

test('settings that cannot be meant are refused in the dialog, naming the field, and nothing is sent', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '取消');
  const CASES = [
    [{ '#tempLow': '40' }, 'tempLow', '温度下限 (temp_low) 必须低于温度上限 (temp_high)'],
    [{ '#humiHigh': '150' }, 'humiHigh', '湿度上限 (humi_high) 必须在 0 到 100 之间'],
    [{ '#alarmDuration': '-5' }, 'alarmDuration', '超限持续时间 (alarm_duration) 不能为负数'],
    [{ '#humiDeadband': '-1' }, 'humiDeadband', '湿度回差 (humi_deadband) 不能为负数'],
  ];
  for (const [fills, field, message] of CASES) {
    await openSettings(page);
    for (const [selector, value] of Object.entries(fills)) await page.fill(selector, value);
    await page.click('#settingsForm button[type=submit]');
    await page.waitForFunction(() => document.getElementById('settingsError').textContent !== '');
    assert.equal(await page.textContent('#settingsError'), message);
    assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), field);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsModal', { state: 'hidden' });
  }
  assert.deepEqual(page.apiLog.filter((e) => e.method === 'PUT'), []);
  assert.deepEqual(await sensorOnServer(0, 4), { key: `${IP}:4`, slave_id: 4, name: '取消', ...SETTINGS4 });
  await page.context().close();
});

test('the settings dialog takes the focus, keeps Tab inside, and gives the focus back on Escape', async () => {
  const page = await s.openDashboard(browser, server);
  await showSensor(page, '取消');
  await page.focus('#sensorSettingsBtn');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#settingsModal', { state: 'visible' });
  assert.equal(await page.getAttribute('#settingsModal .modal-box', 'role'), 'dialog');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tempHigh');
  // Shift+Tab from the first field wraps to the last control of the dialog.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '保存');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tempHigh');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settingsModal', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sensorSettingsBtn');
  await page.context().close();
});

test('a save for a serial gateway sends its device and connection type', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  await s.requestFrom(page, '/api/recent', () => page.selectOption('#gatewaySelector', SERIAL_DEVICE));
  await openSettings(page);
  await page.fill('#tempHigh', '28.5');
  const saved = await save(page);
  assert.equal(saved.postData(),
    `{"ip":"","port":0,"serial_device":"${SERIAL_DEVICE}","connection_type":"serial","slave_id":7,"temp_high":28.5,"temp_low":0,"humi_high":0,"humi_low":0,"temp_deadband":0,"humi_deadband":0,"alarm_duration":0,"offline_timeout":0}`);
  await page.waitForSelector('#settingsModal', { state: 'hidden' });
  assert.equal((await sensorOnServer(1, 7)).temp_high, 28.5);
  await page.context().close();
});

test('a 401 answer to a save leads to the login page', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  await page.route('**/api/sensor-config', (route) => route.continue({
    headers: { ...route.request().headers(), authorization: 'Basic ' + s.basicToken('admin', 'wrong') },
  }));
  await openSettings(page);
  await page.click('#settingsForm button[type=submit]');
  await page.waitForURL(server.base + '/login');
  assert.equal(await page.evaluate(() => localStorage.getItem('authToken')), null);
  await page.context().close();
});

// Answers the rename prompt with `text` (null cancels) and returns the prompt's default value.
async function rename(page, text) {
  const dialog = await s.answerDialog(page, () => page.click('#editGatewayBtn'), text);
  assert.equal(dialog.type, 'prompt');
  assert.equal(dialog.message, '输入网关自定义名称');
  return dialog.defaultValue;
}

const optionTexts = (page) => s.textsOf(page, '#gatewaySelector option');

test('renaming a gateway, also to the empty name, shows the new or the derived name; a refusal keeps the old one', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);

  const RENAMES = [
    { text: 'Ⅱ号 <网关>', before: '测试网关', body: { ip: IP, port: deadPort, name: 'Ⅱ号 <网关>' }, option: 'Ⅱ号 <网关>', server: 'Ⅱ号 <网关>' },
    { text: '', before: 'Ⅱ号 <网关>', body: { ip: IP, port: deadPort, name: '' }, option: `${IP}:${deadPort}`, server: `${IP}:${deadPort}` },
  ];
  for (const r of RENAMES) {
    const [request] = await Promise.all([
      page.waitForRequest((q) => new URL(q.url()).pathname === '/api/gateway-config'),
      rename(page, r.text).then((shown) => assert.equal(shown, r.before)),
    ]);
    assert.deepEqual(JSON.parse(request.postData()), r.body);
    await page.waitForFunction((text) => document.querySelector('#gatewaySelector option').textContent === text, r.option);
    assert.equal(await page.inputValue('#gatewaySelector'), `${IP}:${deadPort}`);
    assert.equal((await server.api('/api/servers'))[0].name, r.server);
  }
  assert.equal(await page.locator('#gatewaySelector option >> nth=0').textContent(), `${IP}:${deadPort}`);

  // The serial gateway is addressed by its device.
  await s.requestFrom(page, '/api/recent', () => page.selectOption('#gatewaySelector', SERIAL_DEVICE));
  const [serialRequest] = await Promise.all([
    page.waitForRequest((q) => new URL(q.url()).pathname === '/api/gateway-config'),
    rename(page, '二号串口'),
  ]);
  assert.equal(serialRequest.postData(), `{"serial_device":"${SERIAL_DEVICE}","name":"二号串口"}`);
  await page.waitForFunction(() => document.querySelectorAll('#gatewaySelector option')[1].textContent === '二号串口');
  assert.deepEqual(await optionTexts(page), [`${IP}:${deadPort}`, '二号串口']);
  assert.equal(await page.inputValue('#gatewaySelector'), SERIAL_DEVICE);

  // A refused rename keeps the old name and shows the server's message (the body is
  // spoilt on its way, so the real server refuses it).
  await page.route('**/api/gateway-config', (route) => route.continue({ postData: '{"name": 5}' }));
  const alerted = new Promise((resolve) => {
    const answer = async (dialog) => {
      if (dialog.type() === 'prompt') return dialog.accept('不会保存');
      page.off('dialog', answer);
      const message = dialog.message();
      await dialog.dismiss();
      resolve(message);
    };
    page.on('dialog', answer);
  });
  await page.click('#editGatewayBtn');
  const message = await alerted;
  const refusal = page.apiLog.filter((e) => e.path === '/api/gateway-config').pop();
  assert.equal(refusal.response.status(), 400);
  assert.equal(message, `修改名称失败: ${(await refusal.response.json()).error}`);
  assert.deepEqual(await optionTexts(page), [`${IP}:${deadPort}`, '二号串口']);
  assert.equal((await server.api('/api/servers'))[1].name, '二号串口');
  await page.unroute('**/api/gateway-config');

  // A cancelled prompt sends nothing.
  await rename(page, null);
  await s.requestFrom(page, '/api/latest', () => page.click('#refreshBtn'));
  assert.equal(page.apiLog.filter((e) => e.path === '/api/gateway-config').length, 4);
  await page.context().close();
});
