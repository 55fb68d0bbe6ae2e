'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

// A freezer: the simulator sends -18.55 °C in two's complement (scale 0.01); the stored
// history climbed above the upper limit of -15 °C an hour ago and raised an alarm there.
const KEY = '127.0.0.1:1';
const t0 = s.secondsAgo(3600);
const at = (seconds) => new Date(t0.getTime() + seconds * 1000);
const SERIES = [
  { time: at(0), temperature: -18.2, humidity: 61 },
  { time: at(60), temperature: -14.5, humidity: 62 },
  { time: at(120), temperature: -17.9, humidity: 60 },
];
const ALARMS = [
  { key: KEY, type: 'temperature_high', threshold: -15, value: -14.5, start: at(60), end: at(120), duration: 60 },
];

let browser;
let simulator;
let server;

before(async () => {
  browser = await s.launchBrowser();
  simulator = await s.startSimulator('1', ['--value', '1=-1855,6000']);
  server = await s.startServer({
    gateways: [{
      name: '冷冻网关', ip: '127.0.0.1', port: simulator.port, connection_type: 'tcp',
      register_type: 'holding', temp_register: 0, scale_temp: 0.01, scale_humi: 0.01,
      sensors: [s.sensorEntry(1, '冷冻柜', { temp_high: -15, temp_low: -25 })],
    }],
    seed: { readings: SERIES.map((r) => ({ key: KEY, ...r })), alarms: ALARMS },
  });
  await s.until(async () => (await server.api('/api/latest'))[KEY].temperature !== null,
    () => 'the freezer was never read:\n' + server.proc.output);
});

after(async () => {
  if (server) await server.stop();
  await s.stopProcess(simulator);
  if (browser) await browser.close();
});

test('below zero: the live value, the alarm row and the settings carry their sign', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  assert.equal(await page.textContent('#current-temp'), '-18.55');
  await page.waitForSelector('#alarmPanel', { state: 'visible' });
  const lines = await page.$$eval('#alarmList li div > div', (ds) => ds.map((d) => d.textContent));
  assert.equal(lines[0], '温度过高 阈值 -15°C，当前 -14.50°C');

  await page.click('#sensorSettingsBtn');
  await page.waitForSelector('#settingsModal', { state: 'visible' });
  assert.equal(await page.inputValue('#tempHigh'), '-15');
  assert.equal(await page.inputValue('#tempLow'), '-25');
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('a threshold below zero: the marker sits at its value on the temperature axis, the line carries the limit', async () => {
  const page = await s.openDashboard(browser, server);
  await page.waitForFunction(() => Chart.getChart('realtimeChart')?.options.plugins.annotation.annotations.point_0);
  const placed = await page.evaluate(() => {
    const chart = Chart.getChart('realtimeChart');
    const point = chart.options.plugins.annotation.annotations.point_0;
    const line = chart.options.plugins.annotation.annotations.line_0;
    const y = chart.scales[point.yScaleID];
    return {
      axis: point.yScaleID, value: point.yValue, label: line.label.content, at: line.value,
      min: y.min, max: y.max, pixel: y.getPixelForValue(point.yValue),
      top: chart.chartArea.top, bottom: chart.chartArea.bottom,
      temperatures: chart.data.datasets[0].data.filter((v) => v !== null),
    };
  });
  assert.equal(placed.axis, 'y');
  assert.equal(placed.value, -14.5);
  assert.equal(placed.label, '-15');
  assert.equal(placed.at, s.apiText(at(60)));
  assert.ok(placed.temperatures.every((v) => v < 0), String(placed.temperatures));
  // The axis reaches below the coldest reading and above the marker, which lies inside the plot.
  assert.ok(placed.min <= -18.55 && placed.max >= -14.5, `${placed.min}..${placed.max}`);
  assert.ok(placed.pixel > placed.top && placed.pixel < placed.bottom, JSON.stringify(placed));
  await page.context().close();
});
