'use strict';
// Handling alarms from the dashboard: acknowledging one with a note, and silencing a
// sensor for a while and ending its silence.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

// The simulator answers slave 1 with 23.46 °C (scale 0.01), above its upper limit of
// 20 °C, so the server raises a real temperature alarm; slave 2 has no limits. An alarm
// of slave 1 that ended an hour ago is seeded.
const KEY = '127.0.0.1:1';
const endedStart = s.secondsAgo(3600);
const ENDED = {
  key: KEY, type: 'humidity_high', threshold: 50, value: 55.55,
  start: endedStart, end: new Date(endedStart.getTime() + 600 * 1000), duration: 600,
};

let browser;
let simulator;
let server;

before(async () => {
  browser = await s.launchBrowser();
  simulator = await s.startSimulator('1-2', ['--value', '1=2346,5555']);
  server = await s.startServer({
    gateways: [{
      name: '一号车间', ip: '127.0.0.1', port: simulator.port, connection_type: 'tcp',
      register_type: 'holding', temp_register: 0, scale_temp: 0.01, scale_humi: 0.01,
      sensors: [s.sensorEntry(1, '冷库A', { temp_high: 20 }), s.sensorEntry(2, '冷库B')],
    }],
    seed: { alarms: [ENDED] },
    readIntervalSec: 2,
  });
  await server.alarmRaised(KEY, 'temperature_high');
});

after(async () => {
  if (server) await server.stop();
  await s.stopProcess(simulator);
  if (browser) await browser.close();
});

const alarmsOnServer = () => server.api('/api/alarms?sensor_key=' + encodeURIComponent(KEY));
const statusOnServer = async () => (await server.api('/api/sensors-status')).find((r) => r.key === KEY);
const plain = (apiTime) => apiTime.replace('T', ' ').replace('Z', '');

// Resolves once the row of the alarm that started at `start` shows `text` as its acknowledgement.
function ackShown(page, start, text) {
  return page.waitForFunction(({ start, text }) => Array.from(document.querySelectorAll('#alarmList li')).some((li) =>
    li.querySelector('.alarm-start').textContent === '开始: ' + start && li.querySelector('.alarm-ack')?.textContent === text),
  { start, text });
}

// Checks that the server refused the request naming `field`, and that the dialog shows
// its message after `failure` in the error line `errorId`, at the input `inputId`.
async function assertRefusedAt(page, request, { field, failure, errorId, inputId }) {
  const refusal = await request.response();
  assert.equal(refusal.status(), 400);
  const answer = await refusal.json();
  assert.equal(answer.field, field);
  await page.waitForFunction((id) => document.getElementById(id).textContent !== '', errorId);
  assert.equal(await page.textContent('#' + errorId), `${failure}: ${answer.error}`);
  assert.equal(await page.getAttribute('#' + inputId, 'aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), inputId);
}

async function acknowledge(page, note) {
  await page.fill('#ackNote', note);
  return s.requestFrom(page, '/api/alarm-ack', () => page.click('#ackForm button[type=submit]'), 'PUT');
}

test('an alarm, running or ended, is acknowledged from its row; the row then tells who, when and why', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const listed = await alarmsOnServer();
  const running = listed.find((a) => a.alarm_type === 'temperature_high' && a.end_time === null);
  const ended = listed.find((a) => a.alarm_type === 'humidity_high');
  assert.deepEqual([running.ack, running.silenced, ended.ack], [null, false, null]);
  await page.waitForSelector(`#ack-${running.id}`);
  await page.waitForSelector(`#ack-${ended.id}`);

  await page.focus(`#ack-${running.id}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#ackModal', { state: 'visible' });
  assert.equal(await page.getAttribute('#ackModal .modal-box', 'role'), 'dialog');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ackNote');
  assert.equal(await page.textContent('#ackAlarm'), `温度过高，开始: ${plain(running.start_time)}`);
  assert.equal(await page.getAttribute('#ackNote', 'maxlength'), '200');
  // Escape sends nothing and gives the focus back to the row's button, redrawn or not.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ackModal', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), `ack-${running.id}`);

  // A note the server refuses (changed on its way, since the field stops at 200
  // characters) is shown at the field, and the dialog stays.
  await page.click(`#ack-${running.id}`);
  await page.route('**/api/alarm-ack', (route) => route.continue({ postData: JSON.stringify({ id: running.id, note: '长'.repeat(201) }) }));
  await assertRefusedAt(page, await acknowledge(page, '太长'), { field: 'note', failure: '确认失败', errorId: 'ackError', inputId: 'ackNote' });
  await page.unroute('**/api/alarm-ack');
  assert.equal((await alarmsOnServer()).find((a) => a.id === running.id).ack, null);

  const sent = await acknowledge(page, '在处理');
  assert.deepEqual(JSON.parse(sent.postData()), { id: running.id, note: '在处理' });
  assert.equal((await sent.response()).status(), 200);
  await page.waitForSelector('#ackModal', { state: 'hidden' });
  await s.noticeShown(page, '✅ 报警已确认');
  const { ack } = (await alarmsOnServer()).find((a) => a.id === running.id);
  assert.deepEqual([ack.user, ack.note], [s.USER, '在处理']);
  await ackShown(page, plain(running.start_time), `👌 已确认 · ${s.USER} · ${plain(ack.time).slice(11, 16)} · 在处理`);
  // Its button is gone and the focus, which was on it, is on the list.
  assert.equal(await page.locator(`#ack-${running.id}`).count(), 0);
  await page.waitForFunction(() => document.activeElement.id === 'alarmList');

  // The ended alarm, without a note.
  await page.click(`#ack-${ended.id}`);
  await page.waitForSelector('#ackModal', { state: 'visible' });
  assert.equal(await page.inputValue('#ackNote'), '');
  assert.equal((await (await acknowledge(page, '')).response()).status(), 200);
  const endedAck = (await alarmsOnServer()).find((a) => a.id === ended.id).ack;
  await ackShown(page, plain(ended.start_time), `👌 已确认 · ${s.USER} · ${plain(endedAck.time).slice(11, 16)}`);
  assert.equal(await page.locator('#alarmList .ack-btn').count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('the silence of an alarm and the fate of its notifications read as words, not colour alone', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  // What the channels did is the server's to say; here it is told to the page.
  await page.route((url) => url.pathname === '/api/alarms', async (route) => {
    const response = await route.fetch();
    const [newest, ...rest] = await response.json();
    const deliveries = [
      { channel: '值班群', state: 'sent', time: '2026-12-16 08:05:12' },
      { channel: '邮件', state: 'waiting', time: null, error: 'RCPT failed: 550 (550 5.1.1 <gone@example.com>: Recipient address rejected)' },
      { channel: '钉钉', state: 'failed', time: '2026-12-16 08:05:13' },
    ];
    await route.fulfill({ response, json: [{ ...newest, silenced: true, deliveries }, ...rest] });
  });
  await s.requestFrom(page, '/api/alarms', () => page.click('#refreshBtn'));
  const line = page.locator('#alarmList li >> nth=0').locator('.alarm-notices');
  await line.waitFor();
  // The mail server's reply is shown as the text it is, beside the channel's state.
  assert.equal(await line.textContent(), '🔕 静音中 · 值班群 ✓ 08:05:12 · 邮件 ⏳ 等待重试（原因: RCPT failed: 550 ' +
    '(550 5.1.1 <gone@example.com>: Recipient address rejected)） · 钉钉 ✗ 发送失败');
  await page.context().close();
});

async function submitSilence(page) {
  return s.requestFrom(page, '/api/sensor-silence', () => page.click('#silenceForm button[type=submit]'), 'PUT');
}

test('a sensor silenced for an hour keeps its alarm and shows the silence on the overview, the status table and its detail, until it is ended', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  await page.click('#silenceBtn');
  await page.waitForSelector('#silenceModal', { state: 'visible' });
  assert.equal(await page.textContent('#silenceSensor'), '冷库A');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'silenceChoice');

  // A time in the past is refused at the field where it was written.
  await page.selectOption('#silenceChoice', 'custom');
  await page.fill('#silenceCustom', '2020-01-01T08:00');
  const past = await submitSilence(page);
  assert.equal(JSON.parse(past.postData()).until, '2020-01-01 08:00:00');
  await assertRefusedAt(page, past, { field: 'until', failure: '静音失败', errorId: 'silenceError', inputId: 'silenceCustom' });

  await page.selectOption('#silenceChoice', '60');
  await page.fill('#silenceNote', '除霜');
  const chosenAt = Date.now();
  const sent = await submitSilence(page);
  const body = JSON.parse(sent.postData());
  assert.deepEqual([body.sensor_key, body.note], [KEY, '除霜']);
  // Whole seconds, an hour after the choice.
  const until = new Date(body.until.replace(' ', 'T')).getTime();
  assert.ok(until > chosenAt - 1000 + 3600 * 1000 && until <= Date.now() + 3600 * 1000, body.until);
  assert.equal((await sent.response()).status(), 200);
  await page.waitForSelector('#silenceModal', { state: 'hidden' });
  const clock = (body.until.slice(0, 10) === s.localText(new Date()).slice(0, 10) ? '' : '明天 ') + body.until.slice(11, 16);
  await s.noticeShown(page, `🔕 冷库A 已静音至 ${clock}`);
  const silenced = await statusOnServer();
  assert.deepEqual([silenced.silenced_until, silenced.silence_note], [body.until, '除霜']);
  await page.waitForFunction((text) => document.getElementById('silenceText').textContent === text, `🔕 静音至 ${clock}（除霜）`);
  assert.equal(await page.isVisible('#endSilenceBtn'), true);

  await page.click('#overviewTabBtn');
  const card = page.locator(`.sensor-card[data-key="${KEY}"]`);
  await card.locator('.silence-mark').waitFor();
  assert.equal(await card.locator('.state-badge').textContent(), '🚨温度过高');
  assert.equal(await card.locator('.silence-mark').textContent(), `🔕 静音至 ${clock}`);
  assert.equal(await page.locator('#overviewContent .silence-mark').count(), 1);
  assert.equal(await page.textContent('.overview-summary'), '共 2 个传感器，1 个报警，1 个静音');

  await page.click('#statusTabBtn');
  await page.waitForSelector('#statusTableContainer table');
  assert.equal(await page.textContent('#statusTableContainer tbody tr:first-child td:nth-child(3)'), `🚨温度过高🔕 静音至 ${clock}`);

  await s.requestFrom(page, '/api/recent', () => page.click('#sensorTabs .tab >> text=冷库A'));
  await page.waitForSelector('#silenceState', { state: 'visible' });
  const ended = await s.requestFrom(page, '/api/sensor-silence', () => page.click('#endSilenceBtn'), 'PUT');
  assert.deepEqual(JSON.parse(ended.postData()), { sensor_key: KEY, until: '' });
  assert.equal((await ended.response()).status(), 200);
  await page.waitForSelector('#silenceState', { state: 'hidden' });
  await s.noticeShown(page, '🔔 冷库A 已结束静音');
  assert.equal('silenced_until' in (await statusOnServer()), false);

  await page.click('#overviewTabBtn');
  await page.waitForFunction(() => document.querySelector('.overview-summary')?.textContent === '共 2 个传感器，1 个报警');
  assert.equal(await page.locator('#overviewContent .silence-mark').count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
