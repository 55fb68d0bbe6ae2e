'use strict';
// The printable report: chosen from the dashboard, drawn from the report API, and
// laid out for print without its controls.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let browser;
let server;
const KEY = '127.0.0.2:1';
const now = new Date();
const at = (daysAgo, hours, minutes = 0) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo, hours, minutes, 0);

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  // The readings and the alarm fall on yesterday, or on the day before when today is the month's first.
  const day = now.getDate() === 1 ? 0 : 1;
  server = await s.startServer({
    gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '冷库网关', [s.sensorEntry(1, '疫苗冷柜', { temp_high: 8, temp_low: 2 })])],
    seed: {
      readings: [
        { key: KEY, time: at(day, 8), temperature: 5.5, humidity: 40 },
        { key: KEY, time: at(day, 9), temperature: 9.25, humidity: 42 },
        { key: KEY, time: at(day, 10), temperature: 4.5, humidity: 44 },
      ],
      alarms: [{ key: KEY, type: 'temperature_high', threshold: 8, value: 9.25, start: at(day, 9), end: at(day, 9, 30), duration: 1800 }],
    },
  });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

test('the report of this month lists the sensor, its excursion and the verification, and prints without controls', async () => {
  const page = await s.openDashboard(browser, server, { detail: false });
  await page.click('#reportLink');
  await page.waitForSelector('section.sensor');
  const month = now.getFullYear() + '-' + String(now.getMonth() + 1).padStart(2, '0');
  assert.equal(await page.inputValue('#reportMonth'), month, 'the current month by default');
  assert.equal(new URL(page.url()).searchParams.get('period'), month, 'kept in the address');
  assert.equal(await page.textContent('h1'), '温湿度记录报表');
  assert.match(await page.textContent('.verification'), /^✅ 记录校验通过：审计记录 \d+ 行完整；保存的读数 \d+ 行完整$/);
  assert.equal(await page.textContent('section.sensor h2'), '疫苗冷柜');
  const cells = await s.textsOf(page, 'section.sensor table:last-of-type tbody td');
  assert.equal(cells[0], '温度过高（限值 8.00°C）');
  assert.equal(cells[3], '9.25°C');
  assert.equal(cells[4], '未确认');
  assert.match(await page.textContent('section.sensor'), /超限时间 30分0秒/);

  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('#reportForm').isVisible(), false);
  assert.equal(await page.locator('section.sensor').isVisible(), true);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('a day that is not a date is refused with the server\'s reason', async () => {
  const page = await s.openDashboard(browser, server, { detail: false });
  await page.goto(server.base + '/report?period=2026-02-30');
  await page.waitForFunction(() => document.getElementById('reportError').textContent !== '');
  assert.match(await page.textContent('#reportError'), /^生成报表失败: period 必须是/);
  await page.context().close();
});
