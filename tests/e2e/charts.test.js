'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const GAP_KEY = '127.0.0.2:1';
const EMPTY_KEY = '127.0.0.2:2';

// Readings 301 s apart (a gap), then 300 s apart (no gap), then 60 s apart.
const t0 = s.secondsAgo(3600);
const at = (seconds) => new Date(t0.getTime() + seconds * 1000);
const SERIES = [
  { time: at(0), temperature: 21.5, humidity: 50 },
  { time: at(301), temperature: 22, humidity: 51 },
  { time: at(601), temperature: 22.5, humidity: 52.5 },
  { time: at(661), temperature: 23, humidity: 53 },
];
// Older readings for the history chart.
const HISTORY = [s.secondsAgo(5 * 86400 + 600), s.secondsAgo(5 * 86400), s.secondsAgo(20 * 86400)]
  .map((time, i) => ({ key: GAP_KEY, time, temperature: 10 + i, humidity: 30 + i }));
// Newest start first, as the server lists them: a humidity alarm and a temperature alarm that
// started with a stored reading, and one whose start matches no reading.
const ALARMS = [
  { key: GAP_KEY, type: 'humidity_high', threshold: 52, value: 52.5, start: at(601), end: null },
  { key: GAP_KEY, type: 'temperature_high', threshold: 21.8, value: 22, start: at(301), end: at(601), duration: 300 },
  { key: GAP_KEY, type: 'offline', threshold: 5, value: 0, start: at(5), end: at(301), duration: 296 },
];

let browser;
let server;

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  server = await s.startServer({
    gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '测试网关', [s.sensorEntry(1, '间断'), s.sensorEntry(2, '无数据')])],
    seed: { readings: [...SERIES.map((r) => ({ key: GAP_KEY, ...r })), ...HISTORY], alarms: ALARMS },
  });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

// The real-time chart as the page holds it, once the refresh pass has filled it.
async function realtimeChart(page, labelCount) {
  await page.waitForFunction((n) => {
    const chart = Chart.getChart('realtimeChart');
    return chart && chart.data.labels.length === n;
  }, labelCount);
  return page.evaluate(() => {
    const chart = Chart.getChart('realtimeChart');
    return {
      labels: chart.data.labels,
      temperature: chart.data.datasets[0].data,
      humidity: chart.data.datasets[1].data,
      animation: chart.options.animation,
      annotations: JSON.parse(JSON.stringify(chart.options.plugins.annotation.annotations)),
    };
  });
}

test('a 301-second gap gives one break point and one gap box, 300 seconds none', async () => {
  const page = await s.openDashboard(browser, server);
  const chart = await realtimeChart(page, SERIES.length + 1);
  assert.deepEqual(chart.labels, [
    s.apiText(at(0)), s.localText(at(1)), s.apiText(at(301)), s.apiText(at(601)), s.apiText(at(661)),
  ]);
  assert.deepEqual(chart.temperature, [21.5, null, 22, 22.5, 23]);
  assert.deepEqual(chart.humidity, [50, null, 51, 52.5, 53]);
  // The sensor is offline (its last reading is an hour old): redraws are not animated.
  assert.equal(chart.animation, false);

  const gapKeys = Object.keys(chart.annotations).filter((k) => k.startsWith('gap_'));
  assert.deepEqual(gapKeys, ['gap_0']);
  const box = chart.annotations.gap_0;
  assert.equal(box.type, 'box');
  assert.equal(box.xMin, s.apiText(at(0)));
  assert.equal(box.xMax, s.apiText(at(301)));
  assert.equal(box.backgroundColor, 'rgba(255, 77, 79, 0.2)');
  assert.deepEqual(box.borderDash, [5, 5]);
  const boxLabel = chart.annotations.gapLabel_0;
  assert.equal(boxLabel.content, '📡 无数据');
  assert.equal(boxLabel.display, true);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('an alarm that started with a stored reading gets a marker on its axis', async () => {
  const page = await s.openDashboard(browser, server);
  const { annotations } = await realtimeChart(page, SERIES.length + 1);
  const markerKeys = Object.keys(annotations).filter((k) => /^(point|line|icon)_/.test(k)).sort();
  assert.deepEqual(markerKeys, ['icon_0', 'icon_1', 'line_0', 'line_1', 'point_0', 'point_1']);

  const MARKERS = [
    { idx: 0, time: at(601), axis: 'y1', value: 52.5, color: '#ff4d4f', icon: '💧', threshold: '52' },
    { idx: 1, time: at(301), axis: 'y', value: 22, color: '#ff4d4f', icon: '🔥', threshold: '21.8' },
  ];
  for (const m of MARKERS) {
    const point = annotations['point_' + m.idx];
    assert.equal(point.type, 'point');
    assert.equal(point.xValue, s.apiText(m.time));
    assert.equal(point.yValue, m.value);
    assert.equal(point.yScaleID, m.axis);
    assert.equal(point.backgroundColor, m.color);
    assert.equal(point.radius, 8);
    const icon = annotations['icon_' + m.idx];
    assert.equal(icon.content, m.icon);
    assert.equal(icon.yScaleID, m.axis);
    assert.equal(icon.display, true);
    const line = annotations['line_' + m.idx];
    assert.equal(line.value, s.apiText(m.time));
    assert.deepEqual(line.borderDash, [3, 3]);
    assert.equal(line.label.content, m.threshold);
    assert.equal(line.label.display, true);
  }
  await page.context().close();
});

// Waits for the history answer that `action` leads to, the one that asks for `params`,
// and for the chart to show it. A request that a periodic refresh sent before the
// action is not that answer.
async function historyAfter(page, action, params) {
  const since = Date.now();
  const [response] = await Promise.all([
    page.waitForResponse((r) => {
      const url = new URL(r.url());
      return /^\/api\/history-(range|day)$/.test(url.pathname) && r.request().timing().startTime >= since &&
        JSON.stringify(Object.fromEntries(url.searchParams)) === JSON.stringify(params);
    }),
    action(),
  ]);
  const answer = await response.json();
  const expected = answer.timestamps || [];
  await page.waitForFunction((labels) => JSON.stringify(Chart.getChart('historyChart').data.labels) === JSON.stringify(labels), expected);
  const url = new URL(response.url());
  return { path: url.pathname, params: Object.fromEntries(url.searchParams), labels: expected };
}

const activeRange = (page) => s.textsOf(page, '#historyRangeSelector .range-btn.active');

test('an empty series gives an empty chart without marks', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const shown = await historyAfter(page, () => page.click('#sensorTabs .tab >> text=无数据'), { sensor_key: EMPTY_KEY, days: '7' });
  assert.deepEqual(shown.labels, []);
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
  const chart = await realtimeChart(page, 0);
  assert.deepEqual(chart.annotations, {});
  await page.context().close();
});

test('the range buttons ask for 7, 30 and 365 days and the chart shows the answer', async () => {
  const page = await s.openDashboard(browser, server);
  await page.waitForFunction(() => Chart.getChart('historyChart') && Chart.getChart('historyChart').data.labels.length > 0);
  const first = page.apiLog.find((e) => e.path.startsWith('/api/history-'));
  assert.equal(first.path + first.search, `/api/history-range?sensor_key=${encodeURIComponent(GAP_KEY)}&days=7`);
  assert.deepEqual(await activeRange(page), ['7天']);

  const RANGES = [
    { button: '30天', days: '30', form: /^\d{4}-\d\d-\d\d \d\d:00:00$/, points: 3 },
    { button: '1年', days: '365', form: /^\d{4}-\d\d-\d\d$/, points: 3 },
    { button: '7天', days: '7', form: /^\d{4}-\d\d-\d\d \d\d:00:00$/, points: 2 },
  ];
  for (const r of RANGES) {
    const shown = await historyAfter(page, () => page.click(`#historyRangeSelector >> text=${r.button}`), { sensor_key: GAP_KEY, days: r.days });
    assert.equal(shown.path, '/api/history-range');
    assert.ok(shown.labels.length >= r.points, `${r.button}: ${shown.labels}`);
    for (const label of shown.labels) assert.match(label, r.form);
    assert.deepEqual(await activeRange(page), [r.button]);
  }
  await page.context().close();
});

test('one chosen day shows its readings; reset returns to 7 days and keeps the date', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const day = s.localText(HISTORY[1].time).slice(0, 10);
  await page.fill('#historyDatePicker', day);
  const shown = await historyAfter(page, () => page.click('#loadDayDataBtn'), { sensor_key: GAP_KEY, date: day });
  assert.equal(shown.path, '/api/history-day');
  assert.ok(shown.labels.includes(s.apiText(HISTORY[1].time)), String(shown.labels));
  assert.deepEqual(await activeRange(page), ['7天']);

  await historyAfter(page, () => page.click('#resetRangeBtn'), { sensor_key: GAP_KEY, days: '7' });
  assert.equal(await page.inputValue('#historyDatePicker'), day);
  await page.context().close();
});

test('"查看" without a date alerts and changes nothing', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const dialog = await s.answerDialog(page, () => page.click('#loadDayDataBtn'), null);
  assert.deepEqual(dialog, { type: 'alert', message: '请选择日期', defaultValue: '' });
  assert.deepEqual(await s.textsOf(page, '#historyRangeSelector .range-btn.active'), ['7天']);
  await historyAfter(page, () => page.click('#refreshBtn'), { sensor_key: GAP_KEY, days: '7' });
  assert.deepEqual(page.apiLog.filter((r) => r.path === '/api/history-day'), []);
  await page.context().close();
});

test('the history settings survive a change of sensor and the rebuilt controls show them', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  await historyAfter(page, () => page.click('#historyRangeSelector >> text=1年'), { sensor_key: GAP_KEY, days: '365' });
  await historyAfter(page, () => page.click('#sensorTabs .tab >> text=无数据'), { sensor_key: EMPTY_KEY, days: '365' });
  assert.deepEqual(await activeRange(page), ['1年']);

  const day = s.localText(HISTORY[1].time).slice(0, 10);
  await page.fill('#historyDatePicker', day);
  await historyAfter(page, () => page.click('#loadDayDataBtn'), { sensor_key: EMPTY_KEY, date: day });
  await historyAfter(page, () => page.click('#sensorTabs .tab >> text=间断'), { sensor_key: GAP_KEY, date: day });
  assert.equal(await page.inputValue('#historyDatePicker'), day);
  await page.context().close();
});
