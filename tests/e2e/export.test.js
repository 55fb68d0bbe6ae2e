'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const s = require('./support');

const KEY = '127.0.0.2:1';
const NAME = '冷冻柜';
const BOM = '\uFEFF';
const HEADER = '时间,温度(°C),湿度(%),类型\r\n';

// Readings of the sensor a day to ten days back, one below zero, and one of another sensor.
const READINGS = [
  { days: 10, temperature: -18.5, humidity: 40 },
  { days: 6, temperature: -10.5, humidity: 25.3 },
  { days: 3, temperature: 4, humidity: 60.25 },
  { days: 1, temperature: 5.5, humidity: 61 },
].map((r) => ({ key: KEY, time: s.secondsAgo(r.days * 86400), temperature: r.temperature, humidity: r.humidity }));
const OTHER = { key: '127.0.0.2:2', time: s.secondsAgo(86400), temperature: 77, humidity: 77 };

let browser;
let server;

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  server = await s.startServer({
    gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '冷库', [s.sensorEntry(1, NAME), s.sensorEntry(2, '其他')])],
    seed: { readings: [...READINGS, OTHER] },
  });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

const dayText = (date) => s.localText(date).slice(0, 10);

function daysAgo(days) {
  const today = new Date();
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() - days);
}

// The file the export of the readings in the days from `from` to `to` should be.
function expectedCsv(from, to) {
  const rows = READINGS.filter((r) => dayText(r.time) >= from && dayText(r.time) <= to)
    .map((r) => `${s.localText(r.time)},${r.temperature},${r.humidity},读数\r\n`);
  return BOM + HEADER + rows.join('');
}

// Clicks the export button and resolves with the saved file's name and text.
async function exportFile(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportCsvBtn')]);
  const bytes = fs.readFileSync(await download.path());
  return { name: download.suggestedFilename(), bytes, text: bytes.toString('utf8') };
}

test('the button saves the days of the range the chart shows', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  for (const range of [{ button: '7天', days: 7 }, { button: '30天', days: 30 }]) {
    await page.click(`#historyRangeSelector >> text=${range.button}`);
    const from = dayText(daysAgo(range.days));
    const to = dayText(new Date());
    const file = await exportFile(page);
    assert.equal(file.name, `${NAME}_${from}_${to}.csv`);
    assert.deepEqual([...file.bytes.subarray(0, 3)], [0xEF, 0xBB, 0xBF]);
    assert.equal(file.text, expectedCsv(from, to));
  }
  const exports = page.apiLog.filter((e) => e.path === '/api/export');
  assert.equal(exports.length, 2);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('after a day is chosen the button saves that day', async () => {
  const page = await s.openDashboard(browser, server);
  await s.waitForRefresh(page);
  const day = dayText(READINGS[0].time);
  await page.fill('#historyDatePicker', day);
  await s.requestFrom(page, '/api/history-day', () => page.click('#loadDayDataBtn'));
  const file = await exportFile(page);
  assert.equal(file.name, `${NAME}_${day}_${day}.csv`);
  assert.equal(file.text, expectedCsv(day, day));
  assert.match(file.text, /,-18\.5,40,读数\r\n$/);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
