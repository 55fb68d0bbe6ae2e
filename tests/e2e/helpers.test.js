'use strict';
// The dashboard's formatting helpers, evaluated in the page with a table of inputs and outputs.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

const NOW = new Date(2025, 2, 7, 8, 5, 9);
// Stands for a date that is not valid, which cannot be handed to the page as such.
const INVALID_DATE = { invalidDate: true };

// [function, arguments, expected result]
const CASES = [
  ['formatTimeKey', [new Date(2025, 0, 2, 3, 4, 5)], '2025-01-02 03:04:05'],
  ['formatTimeKey', [new Date(2025, 11, 31, 23, 59, 59)], '2025-12-31 23:59:59'],
  ['formatTimeKey', ['2025-03-07 08:05:09'], '2025-03-07 08:05:09'],
  ['formatTimeKey', ['2025-03-07T08:05:09'], '2025-03-07 08:05:09'],
  ['formatTimeKey', ['no date'], ''],
  ['formatTimeKey', [INVALID_DATE], ''],
  ['formatTimeKey', [1741305909000], ''],
  ['formatTimeKey', [null], ''],

  ['formatDateTime', ['2025-03-07T08:05:09Z'], '2025-03-07 08:05:09'],
  ['formatDateTime', ['2025-03-07 08:05:09'], '2025-03-07 08:05:09'],
  ['formatDateTime', ['2025-03-07T08:05:09.123Z'], '2025-03-07 08:05:09'],
  ['formatDateTime', [''], ''],
  ['formatDateTime', [null], ''],
  ['formatDateTime', [undefined], ''],

  ['formatDuration', [undefined], '--'],
  ['formatDuration', [null], '--'],
  ['formatDuration', ['abc'], '--'],
  ['formatDuration', [0], '0秒'],
  ['formatDuration', [45], '45秒'],
  ['formatDuration', [59], '59秒'],
  ['formatDuration', [60], '1分0秒'],
  ['formatDuration', [125], '2分5秒'],
  ['formatDuration', [3599], '59分59秒'],
  ['formatDuration', [3600], '1小时0分'],
  ['formatDuration', [3720], '1小时2分'],
  ['formatDuration', [3725], '1小时2分'],
  ['formatDuration', [86399], '23小时59分'],
  ['formatDuration', [86400], '1天0小时'],
  ['formatDuration', [90000], '1天1小时'],

  ['formatInterruptDuration', [0], '0分钟'],
  ['formatInterruptDuration', [59], '59分钟'],
  ['formatInterruptDuration', [60], '1小时'],
  ['formatInterruptDuration', [90], '1小时30分钟'],
  ['formatInterruptDuration', [120], '2小时'],
  ['formatInterruptDuration', [1439], '23小时59分钟'],
  ['formatInterruptDuration', [1440], '1天'],
  ['formatInterruptDuration', [1500], '1天1小时'],
  ['formatInterruptDuration', [2900], '2天'],

  ['getAlarmStyle', ['temperature_high'], { icon: '🔥', color: '#ff4d4f' }],
  ['getAlarmStyle', ['temperature_low'], { icon: '❄️', color: '#1890ff' }],
  ['getAlarmStyle', ['humidity_high'], { icon: '💧', color: '#ff4d4f' }],
  ['getAlarmStyle', ['humidity_low'], { icon: '🏜️', color: '#1890ff' }],
  ['getAlarmStyle', ['offline'], { icon: '⚠️', color: '#faad14' }],
  ['getAlarmStyle', ['pressure_high'], { icon: '⚠️', color: '#faad14' }],

  ['escapeHtml', [''], ''],
  ['escapeHtml', [null], ''],
  ['escapeHtml', [undefined], ''],
  ['escapeHtml', ['<a href="x">&amp;</a>'], '&lt;a href="x"&gt;&amp;amp;&lt;/a&gt;'],
  ['escapeHtml', ['温度 "ok" \'ok\''], '温度 "ok" \'ok\''],
];

let browser;
let server;
let page;

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  server = await s.startServer({ gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '网关', [s.sensorEntry(1, '传感器')])] });
  page = await s.openDashboard(browser, server, { now: NOW });
  await s.waitForRefresh(page);
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

test('formatting helpers', async () => {
  for (const [fn, args, expected] of CASES) {
    const actual = await page.evaluate(([name, values]) =>
      window[name](...values.map((v) => (v && v.invalidDate ? new Date(NaN) : v))), [fn, args]);
    assert.deepEqual(actual, expected, `${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
});

test('parseTimeString reads the server form as local wall-clock time', async () => {
  const PARSES = [
    ['2025-03-07T08:05:09Z', '2025-03-07 08:05:09'],
    ['2024-12-31T23:59:59Z', '2024-12-31 23:59:59'],
    ['2025-03-07 08:05:09Z', '2025-03-07 08:05:09'],
    // Not a date: the current time.
    ['garbage', s.localText(NOW)],
  ];
  for (const [text, expected] of PARSES) {
    assert.equal(await page.evaluate((t) => formatTimeKey(parseTimeString(t)), text), expected, text);
  }
});
