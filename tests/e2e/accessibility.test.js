'use strict';
// The views (login, overview, a sensor's detail, and its settings, silence and
// acknowledgement dialogs) on a desk and on a phone: no serious or critical axe-core
// finding, and on the phone every control a thumb's height, nothing wider than the
// screen, no overlapping axis labels.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');
const m = require('./measures');

const IP = '127.0.0.2';
const KEY = `${IP}:1`;
// A day of readings every 10 s with a gap of 110 s every 5,000 s, and an hourly week
// before it, so both charts and the interruption list are full; and five alarms,
// so that both lists scroll. The sensor is silenced, so its marks are measured too.
const now = Date.now();
const readings = [
  ...Array.from({ length: 8640 }, (_, i) => new Date(now - (8640 - i) * 10 * 1000)).filter((_, i) => i % 500 >= 10),
  ...Array.from({ length: 24 * 6 }, (_, i) => new Date(now - 86400 * 1000 - (24 * 6 - i) * 3600 * 1000)),
].map((time, i) => ({ key: KEY, time, temperature: 20 + Math.sin(i / 50), humidity: 50 + Math.cos(i / 70) }));
const alarms = Array.from({ length: 5 }, (_, i) => ({
  key: KEY, type: i % 2 ? 'temperature_low' : 'temperature_high', threshold: i % 2 ? 2 : 8, value: i % 2 ? 1.5 : 8.5,
  start: new Date(now - (i + 1) * 3 * 3600 * 1000), end: new Date(now - (i + 1) * 3 * 3600 * 1000 + 600 * 1000), duration: 600,
}));

const silencedUntil = new Date(now + 86400 * 1000);

let browser;
let server;

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  server = await s.startServer({
    gateways: [
      s.deadTcpGateway(IP, deadPort, '一号冷库网关', [s.sensorEntry(1, '冷库一号', { temp_high: 8, temp_low: 2 }), s.sensorEntry(2, '冷库二号')]),
      s.deadTcpGateway('127.0.0.3', deadPort, '机房网关', [s.sensorEntry(1, '机柜 A'), s.sensorEntry(2, '机柜 B')]),
    ],
    seed: { readings, alarms },
  });
  await server.put('/api/sensor-silence', { sensor_key: KEY, until: s.localText(silencedUntil), note: '除霜' });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

// Each view as a step from the login page on: [name, action that shows it on the page].
const VIEWS = [
  ['login', async (page) => {
    await page.goto(server.base + '/login');
  }],
  ['overview', async (page) => {
    await page.evaluate((t) => localStorage.setItem('authToken', t), server.token);
    await page.goto(server.base + '/');
    await page.waitForSelector('#overviewContent .sensor-card .silence-mark');
  }],
  ['detail', async (page) => {
    await page.click('.sensor-card >> text=冷库一号');
    await page.waitForFunction(() => window.Chart && Chart.getChart('realtimeChart')?.data.labels.length > 8000);
    await page.waitForFunction(() => Chart.getChart('historyChart')?.data.labels.length > 0);
    await page.waitForSelector('#alarmPanel', { state: 'visible' });
    await page.waitForSelector('#interruptPanel', { state: 'visible' });
    await page.waitForSelector('#silenceState', { state: 'visible' });
  }],
  ['settings dialog', async (page) => {
    await page.click('#sensorSettingsBtn');
    await page.waitForSelector('#settingsModal', { state: 'visible' });
  }],
  ['silence dialog', async (page) => {
    await page.keyboard.press('Escape');
    await page.click('#silenceBtn');
    await page.waitForSelector('#silenceModal', { state: 'visible' });
    await page.selectOption('#silenceChoice', 'custom');
  }],
  ['acknowledgement dialog', async (page) => {
    await page.keyboard.press('Escape');
    await page.click('#alarmList .ack-btn >> nth=0');
    await page.waitForSelector('#ackModal', { state: 'visible' });
  }],
];

// Waits until every chart of a view on the screen is drawn as it stays: at the width of
// its box, which it follows once the view is shown, and no longer animating in.
function chartsSettled(page) {
  return page.waitForFunction(() => !window.Chart || Object.values(Chart.instances).every((chart) =>
    !Chart.animator.running(chart) && (chart.canvas.offsetParent === null || Math.abs(chart.width - chart.canvas.parentNode.clientWidth) <= 1)));
}

for (const [size, viewport] of [['desktop', m.DESKTOP], ['phone', m.PHONE]]) {
  test(`${size}: no serious or critical accessibility finding on any view`, async () => {
    const page = await s.newPage(browser, viewport);
    for (const [name, show] of VIEWS) {
      await show(page);
      // Charts animate in; measure what stays.
      await chartsSettled(page);
      assert.deepEqual(await m.axeFindings(page), [], `${size} ${name}`);
      if (size !== 'phone') continue;
      assert.deepEqual(await m.smallTargets(page), [], `${size} ${name}: controls under ${m.MIN_TARGET_PX} px`);
      assert.equal(await m.sidewaysOverflow(page), 0, `${size} ${name}: sideways scrolling`);
      if (name === 'detail') {
        for (const chart of ['realtimeChart', 'historyChart']) {
          assert.deepEqual(await m.overlappingLabels(page, chart), [], `${chart}: overlapping labels`);
        }
        // The day is a line: no point markers on the 24-hour chart.
        assert.equal(await page.evaluate(() => Chart.getChart('realtimeChart').data.datasets[0].pointRadius), 0);
        const labels = await page.evaluate(() => Chart.getChart('realtimeChart').scales.x.ticks.map((t) => t.label));
        assert.ok(labels.length >= 3, String(labels));
        for (const label of labels) assert.match(label, /^\d\d-\d\d \d\d:\d\d$/);
      }
    }
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  });
}

test('phone: the status table stacks its rows on the screen', async () => {
  const page = await s.openDashboard(browser, server, { detail: false, viewport: m.PHONE });
  await page.waitForSelector('#overviewContent .sensor-card');
  await page.click('#statusTabBtn');
  await page.waitForSelector('#statusTableContainer table');
  assert.equal(await m.sidewaysOverflow(page), 0);
  assert.deepEqual(await m.smallTargets(page), []);
  assert.deepEqual(await s.textsOf(page, '#statusTableContainer tbody tr:first-child td'),
    ['一号冷库网关 (127.0.0.2)', '冷库一号', `⏳暂无数据🔕 静音至 明天 ${s.localText(silencedUntil).slice(11, 16)}`, '--', '--', '--']);
  assert.equal(await page.$eval('#statusTableContainer td', (td) => getComputedStyle(td, '::before').content), '"网关"');
  await page.context().close();
});
